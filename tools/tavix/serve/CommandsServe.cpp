// serve: a long-running service that holds every attached instrument and,
// with --mqtt, publishes each one's state, measurements and events to an
// MQTT broker and takes commands from it. Linux only for now: the Windows
// tool says so.
#include "Commands.h"

#if defined(TAVIX_SERVE)
#include "MqttChannel.h"
#include "Service.h"
#include "ServiceLog.h"
#include "LinkWorker.h"
#include "SimControl.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavix {

namespace {

#if defined(TAVIX_SERVE)

using serve::BrokerOptions;
using serve::Service;
using serve::ServiceLog;
using serve::ServiceOptions;

// "SERIAL" or "S1,S2,..." (the global --serial takes one value).
std::vector<std::string> serialList(const std::string& text) {
    std::vector<std::string> serials;
    size_t start = 0;
    // The test is <= and not <, so that a trailing comma is noticed: "A," gives "A", then start is
    // 2, equal to the size, and the empty piece there is refused. An empty text is refused in the
    // same way on the first pass.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string one = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (one.empty()) usageError("--serial: an empty serial in '" + text + "'");
        serials.push_back(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return serials;
}

// The user name and password from a file of the user's own that nobody else
// may read: lines "username=NAME" and "password=SECRET" ('#' comments).
void readBrokerAuth(const std::string& file, BrokerOptions& broker) {
    struct stat info;
    if (stat(file.c_str(), &info) != 0) throw ToolError{"--mqtt-auth: cannot read " + file + ": " + std::strerror(errno)};
    if (!S_ISREG(info.st_mode)) throw ToolError{"--mqtt-auth: " + file + " is not a regular file"};
    // The owner is compared with the effective user of the process, and every permission bit of
    // group and others must be clear. Mode 0600 passes; 0640 leaves 0040 after the mask and is
    // refused.
    if (info.st_uid != geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw ToolError{"--mqtt-auth: " + file + " must be the user's own and private (chmod 600 " + file + ")"};
    }
    std::ifstream in(file);
    // The checks above say nothing about the owner's own read bit, so opening the file can still
    // fail.
    if (!in) throw ToolError{"--mqtt-auth: cannot read " + file};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A file with Windows line ends would otherwise leave a carriage return at the end of the
        // password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so a password may itself contain one: "password=a=b" gives
        // "a=b". Nothing is trimmed, and a later line with the same key replaces the earlier
        // value.
        size_t equals = line.find('=');
        std::string key = line.substr(0, equals);
        if (equals == std::string::npos || (key != "username" && key != "password")) {
            // Names the file and the line number but not the line's text, which may hold the
            // password.
            throw ToolError{"--mqtt-auth: " + file + " line " + std::to_string(number) +
                            ": give username=NAME and password=SECRET"};
        }
        (key == "username" ? broker.username : broker.password) = line.substr(equals + 1);
    }
    // The password may be missing, the user name may not: MqttChannel::start() passes credentials
    // on only when there is a user name.
    if (!broker.username) throw ToolError{"--mqtt-auth: " + file + " gives no username=NAME"};
}

// The buffer starts as zeros and its last byte is kept out of the call, so the name is terminated
// even if it was cut short. A failure or an empty name gives "host", which makes the default
// client id "tavix-serve-host".
std::string hostName() {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
    return name;
}

// The library of the MQTT client, for the service's lifetime.
struct BrokerLibrary {
    // The library must be set up before a channel makes its client and cleaned up after the last
    // client is gone. runServe() gets this order by declaring the object ahead of the block that
    // holds the Service.
    BrokerLibrary() { mosquitto_lib_init(); }
    ~BrokerLibrary() { mosquitto_lib_cleanup(); }
};

// The simulated fleet: TVX00001 (the simulator's own) and more up to `count`.
std::vector<std::string> attachSimulatedFleet(int count) {
    // The library loads the simulator with its system libraries on first use.
    int32_t status = 0;
    dashboard::attachedInstruments(status);
    // Both functions are looked up by name in the loaded simulator. The cast checks nothing, so
    // the types written here have to match the simulator's own functions.
    auto attach = reinterpret_cast<int (*)(const char*)>(simulatorProcedure("tavixsim_attach"));
    auto find = reinterpret_cast<int (*)(const char*)>(simulatorProcedure("tavixsim_find"));
    if (attach == nullptr || find == nullptr) throw ToolError{"--sim: the simulator is not loaded"};
    std::vector<std::string> serials;
    for (int i = 1; i <= count; ++i) {
        char serial[16];
        // The number is padded to five digits: 7 gives "TVX00007". With the limit of 64 set by
        // runServe() this is 8 characters and a terminator, well within the 16 bytes.
        std::snprintf(serial, sizeof serial, "TVX%05d", i);
        // A negative result means "not there" from find and "failed" from attach. Looking first
        // keeps a serial that is already present from being attached a second time.
        if (find(serial) < 0 && attach(serial) < 0) throw ToolError{std::string("--sim: could not attach ") + serial};
        serials.push_back(serial);
    }
    return serials;
}

// --sim-control: lines on standard input steer the simulated instruments,
// so a test can unplug, plug back and attach them while the service runs:
// "unplug SERIAL", "replug SERIAL", "attach SERIAL".
class SimInput {
public:
    // Keeps a reference to the log, which must therefore outlive this object; in runServe() it is
    // declared earlier.
    explicit SimInput(ServiceLog& log) : log(log) {}

    // Waits up to `ms` for input and acts on every whole line.
    void serve(int ms) {
        // After the end of input the time is still spent waiting. Polling a closed input would
        // return at once, and the service's wait loop would spin.
        if (closed) {
            pause(ms);
            return;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, ms);
        // Covers both the timeout and an error, such as a wait cut short by a signal; the caller's
        // loop then looks at interrupted() itself.
        if (ready <= 0) return;
        char chunk[512];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        // The end of input or a read error only ends the steering, and the service goes on
        // running.
        if (n <= 0) {
            closed = true;
            return;
        }
        // A read may end in the middle of a line, so the rest waits in pending for the next call:
        // "unplug TVX0" followed by "0001\n" is acted on once, as "unplug TVX00001". A last line
        // without a newline is not acted on.
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            act(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }

private:
    void act(const std::string& line) {
        // Everything after the first space is the serial. Without a space the whole line is the
        // verb and the serial is empty.
        size_t space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string serial = space == std::string::npos ? std::string() : line.substr(space + 1);
        int result = -1;
        if (verb == "unplug") result = control.unplug(serial);
        else if (verb == "replug") result = control.replug(serial);
        else if (verb == "attach") {
            auto attach = reinterpret_cast<int (*)(const char*)>(simulatorProcedure("tavixsim_attach"));
            // The simulator answers an attach with a number that is not negative on success. It is
            // mapped to 0 here so that one test below serves all three verbs; a missing function
            // or an empty serial counts as refused.
            result = attach != nullptr && !serial.empty() && attach(serial.c_str()) >= 0 ? 0 : -1;
        } else {
            log.note("", "sim", "refused", "unknown control '" + line + "' (unplug, replug or attach SERIAL)");
            return;
        }
        log.note(serial, "sim", result == 0 ? verb + "ged" : "refused",
                 result == 0 ? std::string() : "the simulator could not " + verb + " '" + serial + "'");
    }

    ServiceLog& log;
    dashboard::SimControl control;
    // What was read after the last newline: the beginning of a line still to come.
    std::string pending;
    bool closed = false;
};

// Reads every option first, then checks how they fit together and fills ServiceOptions, and only
// then makes the log, the simulated fleet and the Service. A wrong combination thus ends the
// command before the Service exists. Failures leave as exceptions, which runTool() reports.
int runServe(Context& ctx, Args& args) {
    bool jsonLog = args.flag("--json-log");
    // The numeric options stay optional values until they are used, so that "not given" can be
    // told from a value that happens to equal the default.
    auto poll = args.integer("--poll", 100, 600000);
    auto rate = args.integer("--rate", 0, 0xFFFFFFFFLL);
    auto url = args.value("--mqtt");
    auto ca = args.value("--mqtt-ca");
    auto cert = args.value("--mqtt-cert");
    auto key = args.value("--mqtt-key");
    auto auth = args.value("--mqtt-auth");
    auto clientId = args.value("--client-id");
    auto prefix = args.value("--topic-prefix");
    auto qos = args.integer("--measurement-qos", 0, 2);
    auto buffer = args.integer("--mqtt-buffer", 1, 10000000);
    auto stateInterval = args.integer("--state-interval", 1, 3600);
    bool allowCommands = args.flag("--allow-commands");
    bool simControl = args.flag("--sim-control");
    auto record = args.value("--record");
    auto rotateMb = args.number("--record-rotate-mb");
    auto rotateMinutes = args.number("--record-rotate-minutes");
    // Comes after the last option is read and before the positional arguments are counted.
    args.finish();

    ServiceOptions options;
    int simulated = 0;
    if (ctx.options.sim) {
        args.expect(0, 1, "");
        // The global --sim is a plain switch, so in "serve --sim 3" the 3 is left over as a
        // positional argument and is read here as the size of the fleet. Without it the fleet is
        // one instrument.
        simulated = args.positional(0) ? static_cast<int>(parseInteger(*args.positional(0), 1, 64, "--sim N")) : 1;
    } else {
        args.expect(0, 0, "");
        if (simControl) usageError("--sim-control steers simulated instruments: give --sim N");
    }
    // Left empty, the list stands for every attached instrument.
    if (ctx.options.serial) options.serials = serialList(*ctx.options.serial);
    if (ctx.options.index) usageError("serve holds instruments by serial (--serial S1,S2,...), not by --index");
    options.timeoutMs = ctx.options.timeoutMs;
    options.profile = ctx.profile;
    // The range given to --rate ends at 4294967295, the largest 32-bit value, so the cast loses
    // nothing.
    if (rate) options.rate = static_cast<uint32_t>(*rate);

    // Tests whether an option was given, not its value: "--measurement-qos 0" without --mqtt is
    // refused too, although 0 is the default.
    if (!url && (ca || cert || key || auth || clientId || prefix || qos || buffer || stateInterval || allowCommands)) {
        usageError("the broker's options need a broker: --mqtt mqtt://HOST[:PORT]");
    }
    if (url) {
        BrokerOptions broker;
        std::string why;
        // Has to come before the next check, because it is what sets broker.tls from the scheme of
        // the address.
        if (!serve::parseBrokerUrl(*url, broker, why)) usageError("--mqtt: " + why);
        if ((ca || cert || key) && !broker.tls) usageError("--mqtt-ca, --mqtt-cert and --mqtt-key are for mqtts://");
        if (bool(cert) != bool(key)) usageError("--mqtt-cert and --mqtt-key go together");
        // An empty path stands for "not given": MqttChannel::start() turns it into a null pointer,
        // and an empty CA file into the system's certificate folder.
        broker.caFile = ca.value_or("");
        broker.certFile = cert.value_or("");
        broker.keyFile = key.value_or("");
        if (auth) {
            // With a file the environment is not looked at, not even for a password the file
            // leaves out.
            readBrokerAuth(*auth, broker);
        } else if (const char* user = std::getenv("TAVIX_MQTT_USERNAME")) {
            // A variable that is set but empty counts as no user name.
            if (*user != '\0') broker.username = std::string(user);
            if (const char* password = std::getenv("TAVIX_MQTT_PASSWORD")) broker.password = std::string(password);
        }
        // Each channel adds "-SERIAL" to this id. A broker closes the older of two connections
        // with the same id, so two services on one host that hold the same serial at the same
        // broker need different --client-id values.
        broker.clientId = clientId.value_or("tavix-serve-" + hostName());
        if (broker.clientId.empty()) usageError("--client-id needs an id");
        broker.prefix = prefix.value_or("tavix");
        // '+' and '#' are wildcards in MQTT and not allowed in a topic one publishes to. A '/' at
        // either end would add an empty level to every topic.
        if (broker.prefix.empty() || broker.prefix.find_first_of("+#") != std::string::npos ||
            broker.prefix.front() == '/' || broker.prefix.back() == '/') {
            usageError("--topic-prefix: a topic without '+', '#' and without a '/' at either end");
        }
        if (qos) broker.measurementQos = static_cast<int>(*qos);
        if (buffer) broker.bufferBound = static_cast<size_t>(*buffer);
        if (stateInterval) broker.stateIntervalMs = static_cast<int>(*stateInterval) * 1000;
        broker.allowCommands = allowCommands;
        // Set only after all the broker checks have passed; its presence is what marks a run with
        // a broker.
        options.broker = broker;
    }

    if (!record && (rotateMb || rotateMinutes)) {
        usageError("--record-rotate-mb and --record-rotate-minutes need --record DIR");
    }
    if (record) {
        serve::RecordOptions recording;
        recording.folder = *record;
        if (rotateMb) {
            // Written as "not within the range" so that a NaN is refused as well: each comparison
            // with it is false. The plain form, below 0 or above 1e6, would let it through to the
            // cast.
            if (!(*rotateMb >= 0.0 && *rotateMb <= 1e6)) usageError("--record-rotate-mb: 0 (never) to 1000000");
            // A megabyte is 1000000 bytes here, so 1.5 gives 1500000. Fractions of a byte are cut
            // off.
            recording.rotateBytes = static_cast<uint64_t>(*rotateMb * 1e6);
        }
        if (rotateMinutes) {
            if (!(*rotateMinutes >= 0.0 && *rotateMinutes <= 527040.0)) {
                usageError("--record-rotate-minutes: 0 (never) to 527040 (a year)");
            }
            // One minute is 60e6 microseconds: 0.5 gives 30000000. The upper limit of 527040
            // minutes is 366 days.
            recording.rotateMicroseconds = static_cast<long long>(*rotateMinutes * 60e6);
        }
        serve::prepareRecordFolder(recording.folder);
        options.record = recording;
    }

    // The order of these objects matters: the log, the broker library and the input are declared
    // before the Service and so are destroyed after it.
    ServiceLog log(jsonLog);
    BrokerLibrary library;
    if (simulated > 0) {
        // Found by the service's discovery as real ones are, so that one
        // attached later through --sim-control is taken up too.
        attachSimulatedFleet(simulated);
    }
    // Installed before the Service is made, so that an interrupt during its start is seen by the
    // loop below, which then does not begin.
    installInterruptHandler();
    std::unique_ptr<SimInput> input;
    if (simControl) input = std::make_unique<SimInput>(log);
    {
        // The block ends the Service's life before "stopped" is logged and before the broker
        // library is cleaned up.
        Service service(options, log);
        std::string what = options.serials.empty() ? std::string("every attached instrument")
                                                   : std::to_string(options.serials.size()) + " instrument(s)";
        if (options.record) what += ", recording to " + options.record->folder;
        if (options.broker) {
            what += ", broker " + options.broker->host + ":" + std::to_string(options.broker->port) + ", topics " +
                    options.broker->prefix + "/<serial>/..., commands " +
                    (options.broker->allowCommands ? "allowed" : "off");
        }
        log.note("", "service", "started", what);
        const int pollMs = static_cast<int>(poll.value_or(1000));
        // Each round looks for instruments once and then waits out the poll time in slices of
        // about 50 ms. With --poll 600000 a single long wait could hold up a stop by ten minutes.
        while (!interrupted()) {
            service.poll();
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pollMs);
            while (!interrupted() && std::chrono::steady_clock::now() < until) {
                // serve() returns as soon as input has been handled, often before its 50 ms are
                // over. The fixed deadline in until keeps the round at its length all the same.
                if (input) input->serve(50);
                else pause(50);
            }
        }
        log.note("", "service", "stopping", "");
        service.stop();
    }
    log.note("", "service", "stopped", "");
    return exitOk;
}

#else

// Has the same signature as the full version, so the table entry below is the same in each build;
// the command exists everywhere and explains itself when run.
int runServe(Context&, Args&) {
#if defined(_WIN32)
    throw ToolError{"the Windows tool has no serve: it is for Linux for now (its MQTT client, libmosquitto, is not "
                    "built for Windows)"};
#else
    throw ToolError{"this tavix was built without serve (libmosquitto, Debian's libmosquitto-dev, or the dashboard's "
                    "Boost headers were not found when it was built)"};
#endif
}

#endif

} // namespace

// A const object at namespace scope is local to its source file unless it is declared extern
// first. Without this line main.cpp would not link.
extern const Command serveCommand;
// The limits and defaults in this text are written out a second time, apart from the code in
// runServe() and parseBrokerUrl(), so a change on one side needs the same change on the other.
const Command serveCommand = {
    "serve",
#if defined(_WIN32)
    "(Linux only for now) keep every instrument connected and publish it to MQTT",
#else
    "keep every instrument connected and publish it to an MQTT broker",
#endif
    "serve [--mqtt mqtt://HOST[:PORT]] [options]\n\n"
    "A long-running service: holds every attached instrument (or those of --serial),\n"
    "each on a link thread of its own, connects again by serial after an unplug, takes\n"
    "up instruments attached later (looked for every --poll), and with --mqtt publishes\n"
    "each one under PREFIX/<serial>/: online, info, state (retained), measurements and\n"
    "events, and answers commands on PREFIX/<serial>/command when allowed. Logs one line\n"
    "per change of state on standard error. SIGTERM or Ctrl-C stops it cleanly: every\n"
    "link disconnected, every instrument's online false. The README's \"Many\n"
    "instruments\" section lists the topics and the payloads. Linux only for now: the\n"
    "Windows tool has no serve.\n\n"
    "  --serial S1,S2,...   (global) only these instruments, each waited for\n"
    "  --sim N              (global --sim) N simulated instruments, TVX00001 to TVX000NN,\n"
    "                       a fleet of its own (no state kept)\n"
    "  --sim-control        with --sim: standard input steers them, a line each:\n"
    "                       unplug SERIAL, replug SERIAL, attach SERIAL\n"
    "  --rate N             the measurement rate set on each instrument's first\n"
    "                       connection (0 to 4294967295)\n"
    "  --poll MS            how often new instruments are looked for (100 to 600000,\n"
    "                       default 1000)\n"
    "  --json-log           the log as one JSON object per line\n"
    "  --mqtt URL           the broker: mqtt://HOST[:PORT] (1883), mqtts://HOST[:PORT] (8883)\n"
    "  --mqtt-ca FILE       mqtts: the CA certificates (default: the system's)\n"
    "  --mqtt-cert FILE     mqtts: the client's certificate, with --mqtt-key FILE\n"
    "  --mqtt-auth FILE     user name and password from a private file: lines\n"
    "                       username=NAME and password=SECRET (else TAVIX_MQTT_USERNAME\n"
    "                       and TAVIX_MQTT_PASSWORD; never on the command line)\n"
    "  --client-id ID       the service's client id (default tavix-serve-HOSTNAME); each\n"
    "                       instrument's connection is ID-SERIAL\n"
    "  --topic-prefix P     the topics' prefix (default tavix)\n"
    "  --measurement-qos Q  QoS of the measurement batches (0, 1 or 2; default 0)\n"
    "  --mqtt-buffer N      measurements, events and replies held while the broker is\n"
    "                       away, per instrument (default 10000; the oldest are dropped\n"
    "                       and counted in the state's broker.dropped)\n"
    "  --state-interval S   the state goes out on change and at least every S seconds\n"
    "                       (default 5)\n"
    "  --allow-commands     take commands from the broker (refused otherwise)\n"
    "  --record DIR         each instrument's recording in DIR (made private where\n"
    "                       missing; not a link): SERIAL-YYYYMMDDTHHMMSSZ.h5 (UTC start;\n"
    "                       .csv in a build without HDF5), the form of tavix record\n"
    "                       --hdf5, a new file for each connection\n"
    "  --record-rotate-mb N with --record: a new file once one reaches N MB\n"
    "                       (default 100; 0: never)\n"
    "  --record-rotate-minutes M\n"
    "                       with --record: a new file after M minutes (default 60;\n"
    "                       0: never)\n",
    runServe};

} // namespace tavix

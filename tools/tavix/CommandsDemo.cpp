// demo: a short guided tour of the tool against the simulated instrument:
// the attached instruments, connecting, what the instrument tells about
// itself, a calibrator move while measurements stream, a firmware update of
// a generated image, and disconnecting.
#include "Commands.h"
#include "HexFile.h"
#include "Session.h"

#include <chrono>

namespace tavix {

namespace {

const int demoSteps = 6;

void step(Context& ctx, int number, const std::string& title) {
    ctx.out.line();
    ctx.out.line(ctx.out.bold("Step " + std::to_string(number) + " of " + std::to_string(demoSteps) + ": " + title));
    ctx.out.flush();
}

// A small application image: a name and its version (as the instrument
// reads it from an image), then pseudo-random bytes that stand for code, as
// an Intel HEX text.
std::string demoImage() {
    std::vector<uint8_t> bytes;
    const std::string name = std::string("TAVIX demo application") + '\0' + "TAVIXFW 0.1.5" + '\0';
    bytes.insert(bytes.end(), name.begin(), name.end());
    uint32_t state = 0x2545F491u;
    while (bytes.size() < 4096) {
        state = state * 1664525u + 1013904223u;
        bytes.push_back(static_cast<uint8_t>(state >> 24));
    }
    HexOptions options;
    options.lineEnd = "\n";
    return hexText(bytes, options);
}

int runDemo(Context& ctx, Args& args) {
    args.finish();
    args.expect(0, 0, "");
    // The tour is for people: its steps print their own text.
    ctx.options.json = false;
    auto start = std::chrono::steady_clock::now();
    ctx.out.line(ctx.out.bold("A tour of tavix with the simulated instrument"));

    step(ctx, 1, "the attached instruments ('tavix list')");
    emit(ctx, instrumentsReport(ctx));

    step(ctx, 2, "connecting");
    Instrument inst(ctx);
    ctx.out.line("connected to " + inst.serial() + ", firmware " + inst.firmwareVersion());

    step(ctx, 3, "what the instrument tells about itself ('tavix info')");
    emit(ctx, infoReport(ctx, inst));

    step(ctx, 4, "a calibrator move while measurements stream ('tavix move', 'tavix monitor')");
    double lo = 0, hi = 0;
    inst.check(tavix_get_calibrator_bounds(inst.link(), &lo, &hi, nullptr, nullptr, nullptr, nullptr, nullptr),
               "reading the calibrator bounds");
    double target = lo + (hi - lo) * 0.3;
    StreamOptions stream;
    stream.seconds = 2.5;
    stream.rate = 50;
    stream.queueBound = 10000;
    stream.everyNth = 25;
    stream.started = [&]() {
        inst.check(tavix_move_to_length(inst.link(), target, TAVIX_UNIT_MILLIMETRE), "moving the calibrator");
        ctx.out.line("measurements at rate 50; moving the calibrator to " +
                     formatLength(target, TAVIX_UNIT_MILLIMETRE));
        ctx.out.flush();
    };
    monitorStream(ctx, inst, stream);

    step(ctx, 5, "a firmware update of a generated image ('tavix flash')");
    HexImage image = parseHex(demoImage());
    Report flashed(ctx.profile);
    updateFirmware(ctx, inst, image, "demo.hex (generated)", flashed);
    emit(ctx, flashed);

    step(ctx, 6, "disconnecting");
    inst.disconnect();
    ctx.out.line("disconnected from " + inst.serial());

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ctx.out.line();
    ctx.out.line("tour complete in " + formatFixed(seconds, 1) + " s; 'tavix --help' lists every command");
    return exitOk;
}

} // namespace

const Command demoCommand = {"demo", "a short guided tour with the simulated instrument",
                             "demo\n\n"
                             "Tours the tool with the simulated instrument (also on Windows, where it loads\n"
                             "the simulator from the 'sim' folder beside the tool): lists the instruments,\n"
                             "connects, shows the instrument's information, moves the calibrator while\n"
                             "measurements stream, updates the firmware with a generated image, disconnects.\n"
                             "The tour's instrument is its own, as it comes, in every run: the state that\n"
                             "--sim keeps (see 'tavix help reset-simulator') is left as it is.\n",
                             runDemo};

} // namespace tavix

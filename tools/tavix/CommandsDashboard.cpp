// dashboard: a local web page that plots and drives the instrument.
//
// The tool connects to the instrument on a thread of its own, serves the
// page (built into the tool) on the loopback address, and prints the page's
// address with a token made for this run; requests without the token are
// refused. It runs until Ctrl-C.
#include "Commands.h"

#if defined(TAVIX_DASHBOARD)
#include "dashboard/HttpServer.h"
#include "dashboard/Hub.h"
#include "JsonValue.h"
#include "dashboard/LinkWorker.h"
#include "dashboard/Router.h"
#include "dashboard/SimControl.h"

#if __has_include("Profile.h")
#include "Profile.h"
#define TAVIX_DASHBOARD_PROFILES 1
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif
#endif

namespace tavix {

namespace {

#if defined(TAVIX_DASHBOARD)

using dashboard::HttpServer;
using dashboard::Hub;
using dashboard::LinkWorker;
using dashboard::Router;
using dashboard::SimControl;
using dashboard::WorkerOptions;

bool isLoopback(const std::string& address) { return address.compare(0, 4, "127.") == 0 || address == "::1"; }
bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

std::string hostPart(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The page's profile: the file the tool chose for this run, as the page
// reads it, or "" for the neutral names.
std::string profileText(Context& ctx, std::string& source) {
#if defined(TAVIX_DASHBOARD_PROFILES)
    const std::string& file = ctx.profile.file();
    if (!ctx.profile.loaded() || file.empty()) return std::string();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The tool has read and checked this file already; the page gets the same.
    try {
        JsonValue parsed = parseJson(text.str(), pageRequestLimits());
        if (!parsed.isObject()) return std::string();
    } catch (const JsonError&) {
        return std::string();
    }
    source = ctx.profile.name() + " (" + file + ")";
    return text.str();
#else
    (void)ctx;
    (void)source;
    return std::string();
#endif
}

// Opens the page in the user's browser; a failure is only reported.
void openBrowser(Context& ctx, const std::string& url) {
#if defined(_WIN32)
    auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) ctx.err.line("tavix dashboard: could not open a browser (error " + std::to_string(result) + ")");
#else
    // The URL is one argument of the opener, never text for a shell.
    std::vector<char> program = {'x', 'd', 'g', '-', 'o', 'p', 'e', 'n', '\0'};
    std::vector<char> argument(url.begin(), url.end());
    argument.push_back('\0');
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        ctx.err.line("tavix dashboard: could not start xdg-open to open a browser");
    }
#endif
}

int runDashboard(Context& ctx, Args& args) {
    auto port = args.integer("--port", 0, 65535);
    auto listen = args.value("--listen");
    bool open = args.flag("--open");
    auto rate = args.integer("--rate", 0, 0xFFFFFFFFLL);
    args.finish();
    args.expect(0, 0, "");

    std::string address = listen.value_or("127.0.0.1");
    if (!isLoopback(address)) {
        ctx.err.line(ctx.err.yellow("warning: ") + "the dashboard listens on " + address +
                     ": anyone who can reach this address and learns the URL can drive the instrument");
    }

    std::string source;
    std::string profile = profileText(ctx, source);

    WorkerOptions workerOptions;
    workerOptions.serial = ctx.options.serial;
    workerOptions.index = ctx.options.index.value_or(0);
    workerOptions.timeoutMs = ctx.options.timeoutMs;
    if (rate) workerOptions.initialRate = static_cast<uint32_t>(*rate);
    // The page's values are checked against the same ranges as the command line's.
    workerOptions.profile = ctx.profile;
    Hub hub;
    LinkWorker worker(workerOptions, hub);
    SimControl sim;

    Router::Config config;
    try {
        config.token = dashboard::randomToken();
    } catch (const std::runtime_error& e) {
        throw ToolError{std::string("no token for the page: ") + e.what()};
    }
    config.profileJson = profile;
    config.profileSource = source;
    config.simulator = ctx.options.sim;
    Router router(config, hub, &worker, &sim);
    HttpServer server(router, hub);
    try {
        server.listen(address, static_cast<unsigned short>(port.value_or(0)));
    } catch (const std::runtime_error& e) {
        throw ToolError{e.what()};
    }
    unsigned short actual = server.port();
    std::vector<std::string> hosts;
    if (isWildcard(address)) {
        hosts.push_back("*");
    } else {
        hosts.push_back(hostPart(address) + ":" + std::to_string(actual));
        if (isLoopback(address)) hosts.push_back("localhost:" + std::to_string(actual));
    }
    router.allowHosts(hosts);

    installInterruptHandler();
    worker.start();
    server.start();
    std::string url = "http://" + (isWildcard(address) ? std::string("127.0.0.1") : hostPart(address)) + ":" +
                      std::to_string(actual) + "/?token=" + config.token;
    ctx.out.line("dashboard: " + url);
    if (!source.empty()) ctx.out.line("profile: " + source);
    ctx.out.line("Ctrl-C ends it");
    ctx.out.flush();
    if (open) openBrowser(ctx, url);
    while (!interrupted()) pause(200);
    worker.stop();
    server.stop();
    ctx.out.line("dashboard stopped");
    return exitOk;
}

#else

int runDashboard(Context&, Args&) {
    throw ToolError{"this tavix was built without the dashboard (the Boost headers, Debian's libboost-dev, "
                    "were not found when it was built)"};
}

#endif

} // namespace

extern const Command dashboardCommand;
const Command dashboardCommand = {
    "dashboard", "a live web page that plots and drives the instrument",
    "dashboard [--port N] [--listen ADDRESS] [--open] [--rate N]\n\n"
    "Connects to the instrument and serves a web page that plots its measurements,\n"
    "shows the calibrator, the probes, the settings, the events and the instrument's\n"
    "information, drives them, records measurements to CSV and updates the firmware.\n"
    "The page is built into the tool and needs no network. It is served on 127.0.0.1\n"
    "only, at the address printed at start, which carries a token made for this run:\n"
    "requests without it are refused. The page follows an unplugged instrument and\n"
    "connects again when it returns. Ctrl-C ends the dashboard.\n\n"
    "  --port N          the port (default: a free one)\n"
    "  --listen ADDRESS  serve on this address instead of 127.0.0.1 (with a warning:\n"
    "                    whoever reaches it and learns the address drives the instrument)\n"
    "  --open            open the page in the default browser\n"
    "  --rate N          set the measurement rate once connected (0 to 4294967295)\n"
    "  --sim             (global) also offers the simulator's unplug and re-plug on the page\n",
    runDashboard};

} // namespace tavix

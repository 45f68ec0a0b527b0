#include "Session.h"

#include "Backend.h"
#include "Commands.h"
#include "Status.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tavix {

namespace {

std::vector<std::string> splitSerials(const std::string& text) {
    std::vector<std::string> serials;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string serial = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!serial.empty()) serials.push_back(serial);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return serials;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The process that has the simulated instrument `serial` open, "" when none
// or when the simulator is not loaded.
std::string simulatorHolder(const std::string& serial) {
    auto holderOf = reinterpret_cast<int (*)(const char*, char*, int)>(simulatorProcedure("tavixsim_holder"));
    char holder[512] = {0};
    if (holderOf == nullptr || holderOf(serial.c_str(), holder, static_cast<int>(sizeof holder)) <= 0)
        return std::string();
    return holder;
}

} // namespace

void checkStatus(int32_t status, const std::string& action) {
    if (status < 0) throw ToolError{action + ": " + describeStatus(status), exitFailure, status};
}

std::vector<std::string> attachedSerials() {
    int32_t count = tavix_find_devices(nullptr, 0);
    checkStatus(count, "listing instruments");
    if (count == 0) return {};
    // Serials are short; room for many instruments, grown if ever needed.
    std::vector<char> text(static_cast<size_t>(count) * 64 + 64, '\0');
    count = tavix_find_devices(text.data(), static_cast<int>(text.size()));
    checkStatus(count, "listing instruments");
    text.back() = '\0';
    return splitSerials(text.data());
}

Instrument::Instrument(const Context& ctx) : ctx(ctx) {
    std::vector<std::string> serials = attachedSerials();
    if (serials.empty()) {
        throw ToolError{"no instrument attached (backend: " + backendDescription() + ")" +
                        (drivesSimulator(ctx.options) ? "" : "; 'tavix --sim' uses the simulated instrument")};
    }
    if (ctx.options.serial) {
        std::string wanted = *ctx.options.serial;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::toupper(c); });
        if (std::find(serials.begin(), serials.end(), wanted) == serials.end()) {
            throw ToolError{"no instrument with serial " + wanted + " is attached (attached: " + joined(serials) + ")"};
        }
        selectedSerial = wanted;
    } else {
        int index = ctx.options.index.value_or(0);
        if (index < 0 || static_cast<size_t>(index) >= serials.size()) {
            throw ToolError{"there is no instrument at index " + std::to_string(index) + " (" +
                            std::to_string(serials.size()) + " attached: " + joined(serials) + ")"};
        }
        selectedSerial = serials[static_cast<size_t>(index)];
    }
    checkStatus(tavix_open(&handle), "opening a link");
    try {
        if (ctx.options.timeoutMs) check(tavix_set_read_timeout(handle, *ctx.options.timeoutMs), "setting the time-out");
        connect();
    } catch (...) {
        tavix_close(&handle);
        throw;
    }
}

Instrument::~Instrument() {
    if (handle == nullptr) return;
    tavix_disconnect(handle);
    tavix_close(&handle);
}

void Instrument::connect() {
    // By serial, also when chosen by index: the index of an instrument can
    // change when it restarts, its serial does not.
    std::vector<char> serial(selectedSerial.begin(), selectedSerial.end());
    serial.push_back('\0');
    check(tavix_select_serial(handle, serial.data()), "selecting " + selectedSerial);
    int32_t status = tavix_connect(handle);
    // Listed but not ours to open: the system refused access (-5, error 5).
    // The simulated instrument, like a real one, is open in one program at a
    // time: the simulator names the one that has it.
    if (status == TAVIX_ERR_OPEN_DEVICE && lastSystemError() == 5) {
        const std::string holder = drivesSimulator(ctx.options) ? simulatorHolder(selectedSerial) : std::string();
        if (!holder.empty()) {
            throw ToolError{"connecting to " + selectedSerial + ": the simulated instrument is in use by " + holder +
                                " (one program at a time has an instrument open)",
                            exitFailure, status};
        }
        throw ToolError{accessDeniedAdvice(selectedSerial), exitFailure, status};
    }
    check(status, "connecting to " + selectedSerial);
    if (ctx.options.timeoutMs) check(tavix_set_write_timeout(handle, *ctx.options.timeoutMs), "setting the time-out");
}

void Instrument::disconnect() {
    if (tavix_is_connected(handle) == TAVIX_OK) check(tavix_disconnect(handle), "disconnecting");
}

void Instrument::reconnect(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    tavix_disconnect(handle);
    int32_t status = TAVIX_ERR_NOT_FOUND;
    while (true) {
        std::vector<std::string> serials = attachedSerials();
        if (std::find(serials.begin(), serials.end(), selectedSerial) != serials.end()) {
            std::vector<char> serial(selectedSerial.begin(), selectedSerial.end());
            serial.push_back('\0');
            status = tavix_select_serial(handle, serial.data());
            if (status == TAVIX_OK) status = tavix_connect(handle);
            if (status == TAVIX_OK) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            check(status, "reconnecting to " + selectedSerial);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ctx.options.timeoutMs) check(tavix_set_write_timeout(handle, *ctx.options.timeoutMs), "setting the time-out");
}

int32_t Instrument::check(int32_t status, const std::string& action) const {
    if (status < 0) throw ToolError{action + ": " + describeStatus(status, deviceText()), exitFailure, status};
    return status;
}

std::string Instrument::deviceText() const {
    char text[128] = {0};
    if (tavix_get_last_err_desc(handle, text, static_cast<int>(sizeof text)) != TAVIX_OK) return std::string();
    text[sizeof text - 1] = '\0';
    return text;
}

std::string Instrument::firmwareVersion() const {
    char text[4][64] = {};
    if (tavix_get_version(handle, text[0], text[1], text[2], text[3]) != TAVIX_OK) return std::string();
    return text[2];
}

void useSimulator() {
#if defined(_WIN32)
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) throw ToolError{"cannot find the tool's own folder"};
    std::string folder(path, length);
    folder = folder.substr(0, folder.find_last_of("\\/") + 1) + "sim";
    // The simulator's libraries may depend on one another; the folder is
    // searched for those. The stand-ins themselves are loaded by full path
    // before the library asks for them by file name, so it gets these.
    SetDllDirectoryA(folder.c_str());
    const std::string advice =
        "; the simulator's winusb.dll, setupapi.dll and tavixsim.dll belong in " + folder +
        " (as in the distribution's 'sim' folder); under Wine, also run with "
        "WINEDLLOVERRIDES=\"winusb,setupapi=n,b\" so that Wine takes them instead of its own";
    for (const char* name : {"winusb.dll", "setupapi.dll"}) {
        std::string file = folder + "\\" + name;
        if (LoadLibraryA(file.c_str()) == nullptr) {
            throw ToolError{"cannot load the simulator's " + std::string(name) + " from " + folder + " (error " +
                            std::to_string(GetLastError()) + ")" + advice};
        }
    }
    // Each stand-in brings the simulator's core with it; without the core the
    // system's own DLLs were taken, and the simulator is not active.
    if (GetModuleHandleA("tavixsim.dll") == nullptr) {
        throw ToolError{"the simulator is not active: the system's winusb.dll and setupapi.dll were loaded in "
                        "place of the simulator's" + advice};
    }
#endif
}

} // namespace tavix

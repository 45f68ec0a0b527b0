#include "Instrument.h"

namespace simtest {

namespace {

// Long enough for anything already queued, short enough to end a drain soon:
// everything the instrument answers is queued while the request is written.
const ULONG drainTimeoutMs = 20;

tavixtest::InstrumentOptions options(const std::string& serial, bool freshBus) {
    tavixtest::InstrumentOptions options;
    options.serial = serial;
    options.freshBus = freshBus;
    return options;
}

} // namespace

Instrument::Instrument(const std::string& serial, bool freshBus) : SimInstrument(options(serial, freshBus)) {
    file = openPath(path);
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (file != INVALID_HANDLE_VALUE && procs().WinUsb_Initialize(file, &handle)) usb = handle;
    if (usb != nullptr) {
        setTimeout(0x81, readTimeout[0]);
        setTimeout(0x82, readTimeout[1]);
    }
}

Instrument::~Instrument() {
    free();
    closePath(file);
}

void Instrument::free() {
    if (usb != nullptr) procs().WinUsb_Free(usb);
    usb = nullptr;
}

Outcome Instrument::setTimeout(UCHAR pipe, ULONG milliseconds) {
    Outcome outcome;
    outcome.ok = procs().WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof milliseconds, &milliseconds);
    outcome.error = GetLastError();
    if (outcome.ok && (pipe & 0x80)) readTimeout[pipe == 0x81 ? 0 : 1] = milliseconds;
    return outcome;
}

Outcome Instrument::write(UCHAR pipe, const Bytes& bytes) {
    Outcome outcome;
    Bytes copy = bytes;
    outcome.ok = procs().WinUsb_WritePipe(usb, pipe, copy.data(), static_cast<ULONG>(copy.size()), &outcome.transferred,
                                          nullptr);
    outcome.error = GetLastError();
    return outcome;
}

Outcome Instrument::read(UCHAR pipe, ULONG length) {
    Outcome outcome;
    outcome.data.assign(length, 0xCC);
    outcome.ok = procs().WinUsb_ReadPipe(usb, pipe, outcome.data.data(), length, &outcome.transferred, nullptr);
    outcome.error = GetLastError();
    outcome.data.resize(outcome.ok ? outcome.transferred : 0);
    return outcome;
}

std::vector<Bytes> Instrument::drain(UCHAR pipe) {
    ULONG kept = readTimeout[pipe == 0x81 ? 0 : 1];
    setTimeout(pipe, drainTimeoutMs);
    std::vector<Bytes> transfers;
    for (;;) {
        Outcome outcome = read(pipe);
        if (!outcome.ok) break;
        transfers.push_back(outcome.data);
    }
    setTimeout(pipe, kept);
    return transfers;
}

std::vector<Bytes> Instrument::ask(const Bytes& request) {
    write(0x01, request);
    return drain(0x81);
}

} // namespace simtest

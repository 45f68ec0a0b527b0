/*
 * Moves traffic between the interfaces opened on one simulated device and its firmware model. A
 * write goes packet by packet through the fault plan and the wire log; a packet on the request
 * pipe then reaches the firmware, and the planned reply and events are queued with due times on
 * the IN pipes. Reads wait on those queues, and a read of IN 0x82 also polls the firmware. Control
 * calls change the same queues, faults and log under the same mutex, while usable, request and
 * pollFirmware rely on the caller holding it.
 */
#include "Device.h"

#include <algorithm>
#include <cstring>

#include "Clock.h"

namespace tavixsim {

namespace {

std::string pathName(const std::string& serial, const std::string& hardwareIds, bool instrument) {
    std::string product = "vid_04d8&pid_f656";
    if (!instrument) {
        // The enumerator's part of the first hardware ID, as the system
        // spells it in a device path: USB\VID_1234&PID_0001 -> vid_1234&pid_0001.
        std::string first = hardwareIds.c_str();
        size_t slash = first.find('\\');
        product = slash == std::string::npos ? first : first.substr(slash + 1);
        // The search is for upper case, so it has to run before the loop below lowers the letters.
        // USB\VID_1234&PID_0001&REV_0002 ends up as vid_1234&pid_0001.
        size_t revision = product.find("&REV_");
        if (revision != std::string::npos) product.resize(revision);
        for (char& c : product) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // '#' divides the fields of the device path and a slash would divide folders, so
            // neither may stay inside the product field.
            if (c == '\\' || c == '/' || c == '#') c = '_';
        }
        if (product.empty()) product = "unknown";
    }
    return "usb#" + product + "#" + serial + "#{45c1e5e3-fe1e-49aa-839a-54c13c706052}";
}

} // namespace

// The path is built from the folder, which works because the class declares folder before path. If
// no folder could be made, the path stays empty too.
Device::Device(int id, const std::string& serial, const std::string& hardwareIds, bool instrument)
    : id(id), serial(serial), hardwareIds(hardwareIds), folder(newDeviceFolder()),
      path(folder.empty() ? std::string() : folder + pathName(serial, hardwareIds, instrument)) {
    if (instrument) firmware.reset(new Firmware(serial));
}

// ---- WinUSB traffic --------------------------------------------------------

DWORD Device::usable(const Interface& handle) const {
    // Tested before the plug state, so a freed interface reports an invalid handle even when the
    // device is also unplugged.
    if (handle.freed) return ERROR_INVALID_HANDLE;
    // The generation keeps old interfaces dead after a replug: one opened at generation 0 still
    // differs from the device's 1 once the cable is back.
    if (!plugged || handle.generation != generation) return ERROR_DEVICE_NOT_CONNECTED;
    return ERROR_SUCCESS;
}

void Device::logInitialize() {
    std::lock_guard<std::mutex> lock(mutex);
    wireLog.add(TAVIXSIM_LOG_INIT, 0, 0, 0, 0, nullptr);
}

void Device::freeInterface(Interface& handle) {
    std::lock_guard<std::mutex> lock(mutex);
    wireLog.add(TAVIXSIM_LOG_FREE, 0, 0, 0, 0, nullptr);
    handle.freed = true;
    // A read blocked in Pipes holds no other sign of the change; once woken it sees the freed flag
    // and ends with ERROR_OPERATION_ABORTED.
    pipes.wakeReaders();
}

// Call with the mutex held. nextPollUs caches the firmware's next due time, so calls before that
// time cost nothing; setting it to 0 forces a real poll.
void Device::pollFirmware(uint64_t now) {
    if (!firmware) {
        // Without firmware there is no event to wait for, and the largest time stands for no
        // deadline.
        nextPollUs = UINT64_MAX;
        return;
    }
    if (now < nextPollUs) return;
    std::vector<Packet> events;
    uint64_t next = firmware->poll(now, events);
    for (const Packet& event : events) pipes.enqueue(pipeIn2, event, packetSize, now);
    // The next poll must lie after now, or a waiting reader would find its deadline already past
    // and spin. With now at 1000, an answer of 1000 becomes 1001.
    nextPollUs = next > now ? next : now + 1;
}

// Call with the mutex held and at most one packet of data, as the copy below does not check the
// length. A shorter packet is padded with zeros.
void Device::request(const UCHAR* data, ULONG length) {
    Packet packet{};
    std::memcpy(packet.data(), data, length);
    const uint64_t now = nowUs();
    pollFirmware(now); // what was due before this request goes out first

    std::vector<Packet> answers, events;
    // When the firmware is bypassed, both lists stay empty and the reply can come from a script
    // alone.
    if (firmware && faults.reachesFirmware()) firmware->handleRequest(packet, now, answers, events);
    const PlannedReply planned = faults.plan(answers);
    // Planning changes nothing; this step removes the script that was used, or takes one from the
    // remaining count of each fault that was used. A request that yields no answer uses up no
    // fault.
    faults.consume(planned);
    const Reply& reply = planned.reply;
    // Latency and a late-answer fault add up: a latency of 500 and a fault value of 20, which the
    // plan turns into 20000, make the answer due 20500 microseconds from now. Events below get the
    // latency alone.
    const uint64_t dueUs = now + latencyUs + reply.delayUs;
    for (size_t i = 0; i < reply.packets.size(); ++i) pipes.enqueue(pipeIn1, reply.packets[i], reply.lengths[i], dueUs);
    for (const Packet& event : events) pipes.enqueue(pipeIn2, event, packetSize, now + latencyUs);
    // The request may have changed what the firmware sends on its own (a
    // new stream rate, a motion): ask it now, so that the event reader is
    // woken only when that brings something new or something sooner.
    nextPollUs = 0;
    pollFirmware(now);
}

DWORD Device::write(Interface& handle, UCHAR pipe, const UCHAR* data, ULONG length, ULONG* transferred) {
    const int slot = pipeSlot(pipe);
    // Cleared before the first check, so that every early return reports zero bytes.
    if (transferred != nullptr) *transferred = 0;
    if (slot < 0 || isInSlot(slot) || (data == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(mutex);
    DWORD state = usable(handle);
    if (state != ERROR_SUCCESS) return state;
    // These three values are compared after the write to learn whether it gave a reader something
    // to do.
    const size_t answersBefore = pipes.held(pipeIn1);
    const size_t eventsBefore = pipes.held(pipeIn2);
    const uint64_t pollBefore = nextPollUs;
    const DWORD result = pipes.write(data, length, transferred, [&](uint64_t number, const UCHAR* packet, ULONG n) {
        DWORD error = ERROR_SUCCESS;
        // A refused packet is logged with its error and returns before request, so the firmware
        // does not see it and no script or answer fault is used up.
        if (faults.refuses(number, error)) {
            wireLog.add(TAVIXSIM_LOG_WRITE_FAILED, pipe, static_cast<int>(n), 0, error, packet);
            return error;
        }
        wireLog.add(TAVIXSIM_LOG_WRITE, pipe, static_cast<int>(n), 0, 0, packet);
        // Packets for another OUT pipe, and empty ones, are logged and counted as written but
        // cause no answer.
        if (slot == pipeOut1 && n > 0) request(packet, n);
        return error;
    });
    // Only a reader with something new to look at is woken, and after the
    // lock is let go, so that it does not wake only to wait for the lock.
    const bool newAnswers = pipes.held(pipeIn1) != answersBefore;
    // An earlier poll time matters even with nothing queued: a reader sleeping until 50000 would
    // miss a stream now due at 20000 unless it is woken to work out its wait again.
    const bool newEvents = pipes.held(pipeIn2) != eventsBefore || nextPollUs < pollBefore;
    lock.unlock();
    if (newAnswers) pipes.wake(pipeIn1);
    if (newEvents) pipes.wake(pipeIn2);
    return result;
}

DWORD Device::read(Interface& handle, UCHAR pipe, UCHAR* buffer, ULONG length, ULONG* transferred) {
    const int slot = pipeSlot(pipe);
    if (transferred != nullptr) *transferred = 0;
    if (slot < 0 || !isInSlot(slot) || (buffer == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(mutex);
    const DWORD state = usable(handle);
    if (state != ERROR_SUCCESS) return state;
    Transfer transfer;
    // The lock is handed over because the wait must release it for writers. The first callback
    // polls the firmware and gives the next time to look; the second ends the wait when the
    // interface is freed or the device goes away.
    const DWORD result = pipes.read(
        lock, handle.pipes, slot, transfer,
        [&](uint64_t now) -> uint64_t {
            // IN 0x82 also carries what the firmware sends on its own.
            if (slot != pipeIn2) return UINT64_MAX;
            pollFirmware(now);
            return nextPollUs;
        },
        [&]() -> DWORD { return handle.freed ? static_cast<DWORD>(ERROR_OPERATION_ABORTED) : usable(handle); });
    if (result != ERROR_SUCCESS) return result;
    // A buffer smaller than the transfer gets its front part and the call still succeeds: 16 bytes
    // of room receive the first 16 bytes.
    const ULONG n = std::min<ULONG>(length, transfer.length);
    if (n > 0) std::memcpy(buffer, transfer.data.data(), n);
    if (transferred != nullptr) *transferred = n;
    wireLog.add(TAVIXSIM_LOG_READ, pipe, static_cast<int>(n), 0, 0, transfer.data.data());
    return ERROR_SUCCESS;
}

DWORD Device::setPolicy(Interface& handle, UCHAR pipe, ULONG type, ULONG length, const void* value) {
    std::lock_guard<std::mutex> lock(mutex);
    // Logged before the handle is checked, so the log also shows attempts on a freed interface.
    wireLog.add(TAVIXSIM_LOG_POLICY, pipe, static_cast<int>(length), type, Pipes::shownValue(length, value), nullptr);
    // Only the freed flag counts here, not the plug state: policies belong to the interface and
    // can be set while the device is unplugged.
    if (handle.freed) return ERROR_INVALID_HANDLE;
    return Pipes::setPolicy(handle.pipes, pipeSlot(pipe), type, length, value);
}

DWORD Device::getPolicy(Interface& handle, UCHAR pipe, ULONG type, ULONG* length, void* value) {
    std::lock_guard<std::mutex> lock(mutex);
    if (handle.freed) return ERROR_INVALID_HANDLE;
    return Pipes::getPolicy(handle.pipes, pipeSlot(pipe), type, length, value);
}

// A pipe reset clears the host side of the pipe (a halt, the data toggle);
// transfers the device has already queued stay queued, as in the device's
// own buffer.
DWORD Device::resetPipe(Interface& handle, UCHAR pipe) {
    std::lock_guard<std::mutex> lock(mutex);
    wireLog.add(TAVIXSIM_LOG_RESET, pipe, 0, 0, 0, nullptr);
    if (pipeSlot(pipe) < 0) return ERROR_INVALID_PARAMETER;
    return usable(handle);
}

DWORD Device::abortPipe(Interface& handle, UCHAR pipe) {
    const int slot = pipeSlot(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    wireLog.add(TAVIXSIM_LOG_ABORT, pipe, 0, 0, 0, nullptr);
    if (slot < 0) return ERROR_INVALID_PARAMETER;
    // usable is not asked, so an abort still succeeds after an unplug.
    if (handle.freed) return ERROR_INVALID_HANDLE;
    pipes.abort(handle.pipes, slot);
    return ERROR_SUCCESS;
}

// ---- Bus events ------------------------------------------------------------

void Device::unplug() {
    std::lock_guard<std::mutex> lock(mutex);
    plugged = false;
    ++generation; // every interface opened so far is dead for good
    // Transfers in flight are lost with the cable; the firmware keeps its state.
    pipes.clear();
    // Woken readers find that their generation no longer matches and return
    // ERROR_DEVICE_NOT_CONNECTED instead of waiting out their time.
    pipes.wakeReaders();
}

void Device::replug() {
    std::lock_guard<std::mutex> lock(mutex);
    // The generation is left as unplug set it, so the host has to initialise a new interface to
    // get traffic again.
    plugged = true;
    nextPollUs = 0;
    pipes.wakeReaders();
}

// ---- Control API -----------------------------------------------------------

int Device::setLatencyUs(int microseconds) {
    if (microseconds < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    // Used when a request is answered; transfers already queued keep the due time they were given.
    latencyUs = static_cast<uint64_t>(microseconds);
    return 0;
}

int Device::floodMeasurements(int count) {
    if (!firmware || count < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t now = nowUs();
    // Events already due are queued first, so they stay ahead of the flood.
    pollFirmware(now);
    std::vector<Packet> events;
    firmware->makeMeasurements(count, now, events);
    for (const Packet& event : events) pipes.enqueue(pipeIn2, event, packetSize, now);
    pipes.wakeReaders();
    return 0;
}

int Device::inject(int pipe, const unsigned char* data, int length) {
    // The pipe is compared as an int before the cast below, which would otherwise turn 0x181 into
    // 0x81. A length of 0 is allowed and queues an empty transfer.
    if ((pipe != 0x81 && pipe != 0x82) || length < 0 || length > packetSize || (data == nullptr && length > 0)) return -1;
    Packet packet{};
    if (length > 0) std::memcpy(packet.data(), data, static_cast<size_t>(length));
    std::lock_guard<std::mutex> lock(mutex);
    pipes.enqueue(pipeSlot(static_cast<UCHAR>(pipe)), packet, length, nowUs());
    pipes.wakeReaders();
    return 0;
}

// The packets lie back to back, each packetSize bytes long. A count of 0 is a valid script: it
// uses up one request and leaves it unanswered.
int Device::scriptAnswer(const unsigned char* packets, int count, bool alsoExecute) {
    if (count < 0 || (packets == nullptr && count > 0)) return -1;
    std::vector<Packet> script(static_cast<size_t>(count));
    for (size_t i = 0; i < script.size(); ++i) std::memcpy(script[i].data(), packets + packetSize * i, packetSize);
    std::lock_guard<std::mutex> lock(mutex);
    faults.script(script, alsoExecute);
    return 0;
}

int Device::clearScript() {
    std::lock_guard<std::mutex> lock(mutex);
    faults.clearScripts();
    return 0;
}

int Device::setFault(int kind, int value, int extra, int count) {
    std::lock_guard<std::mutex> lock(mutex);
    // The next packet number anchors a write-error fault. With 10 as the next number, a value of 2
    // and a count of 3, packets 12, 13 and 14 are refused.
    return faults.arm(kind, value, extra, count, pipes.nextPacket());
}

int Device::setFaultText(const char* text) {
    if (text == nullptr) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    // The text is read when a status fault is planned, so it may be set before or after arming;
    // clearing the faults erases it.
    faults.setText(text);
    return 0;
}

int Device::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex);
    // Queued scripts are kept; clearScript removes those.
    faults.clearFaults();
    return 0;
}

int Device::logCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return wireLog.count();
}

int Device::logGet(int index, TavixSimLogEntry* entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return wireLog.get(index, entry);
}

int Device::logClear() {
    std::lock_guard<std::mutex> lock(mutex);
    wireLog.clear();
    return 0;
}

std::vector<TavixSimLogEntry> Device::logEntries() {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied under one lock, whereas a loop over logCount and logGet can see the log change
    // between calls.
    return wireLog.entries();
}

int Device::writes() {
    std::lock_guard<std::mutex> lock(mutex);
    return wireLog.requestPackets();
}

long long Device::lostTransfers(int pipe) {
    const int slot = pipeSlot(static_cast<UCHAR>(pipe));
    if (slot != pipeIn1 && slot != pipeIn2) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<long long>(pipes.lost(slot));
}

int Device::flashRead(unsigned int address, unsigned char* buffer, int length) {
    if (!firmware || length < 0 || (buffer == nullptr && length > 0)) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<uint8_t>& flash = firmware->flash();
    // Added in 64 bits so that the sum cannot wrap: address 0xFFFFFFF0 with length 0x20 would give
    // 0x10 in 32 bits and pass.
    if (static_cast<uint64_t>(address) + static_cast<uint64_t>(length) > flash.size()) return -1;
    if (length > 0) std::memcpy(buffer, flash.data() + address, static_cast<size_t>(length));
    return 0;
}

} // namespace tavixsim

#include "Device.h"

#include <algorithm>
#include <cstring>

#include "Clock.h"

namespace tavixsim {

namespace {

const size_t LogCapacity = 65536;
// What an IN pipe can hold before the instrument drops new transfers, as a
// device with a full buffer does when the host stops reading.
const size_t ResponseCapacity = 65536;
const size_t EventCapacity = 262144;
// The longest single wait; a reader wakes at least this often to look at
// the clock again, so no far-future instant is ever handed to the system.
const uint64_t LongestWaitUs = 3600ull * 1000 * 1000;
const ULONG MaximumTransferSize = 0x200000;

std::string pathName(const std::string& serial, const std::string& hardwareIds, bool instrument) {
    std::string product = "vid_04d8&pid_f656";
    if (!instrument) {
        // The enumerator's part of the first hardware ID, as the system
        // spells it in a device path: USB\VID_1234&PID_0001 -> vid_1234&pid_0001.
        std::string first = hardwareIds.c_str();
        size_t slash = first.find('\\');
        product = slash == std::string::npos ? first : first.substr(slash + 1);
        size_t revision = product.find("&REV_");
        if (revision != std::string::npos) product.resize(revision);
        for (char& c : product) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '\\' || c == '/' || c == '#') c = '_';
        }
        if (product.empty()) product = "unknown";
    }
    return "usb#" + product + "#" + serial + "#{45c1e5e3-fe1e-49aa-839a-54c13c706052}";
}

Packet statusPacket(int code, const std::string& text) {
    Packet p{};
    p[0] = 0xA5;
    p[1] = 0xEC;
    p[2] = static_cast<uint8_t>(code);
    std::memcpy(&p[6], text.data(), std::min<size_t>(text.size(), 58));
    return p;
}

} // namespace

int pipeSlot(UCHAR pipeId) {
    switch (pipeId) {
    case 0x01:
        return PipeOut1;
    case 0x81:
        return PipeIn1;
    case 0x02:
        return PipeOut2;
    case 0x82:
        return PipeIn2;
    default:
        return -1;
    }
}

UCHAR pipeIdOf(int slot) {
    static const UCHAR ids[PipeCount] = {0x01, 0x81, 0x02, 0x82};
    return ids[slot];
}

Device::Device(int id, const std::string& serial, const std::string& hardwareIds, bool instrument)
    : id(id), serial(serial), hardwareIds(hardwareIds), folder(newDeviceFolder()),
      path(folder.empty() ? std::string() : folder + pathName(serial, hardwareIds, instrument)) {
    if (instrument) firmware.reset(new Firmware(serial));
}

// ---- WinUSB traffic --------------------------------------------------------

DWORD Device::usable(const Interface& handle) const {
    if (handle.freed) return ERROR_INVALID_HANDLE;
    if (!plugged || handle.generation != generation) return ERROR_DEVICE_NOT_CONNECTED;
    return ERROR_SUCCESS;
}

void Device::log(int kind, UCHAR pipe, int length, unsigned int policy, unsigned int value, const UCHAR* data) {
    TavixSimLogEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.kind = kind;
    entry.pipe = pipe;
    entry.length = length;
    entry.policy = policy;
    entry.value = value;
    if (data != nullptr && length > 0) std::memcpy(entry.data, data, std::min(length, 64));
    if (entries.size() == LogCapacity) entries.pop_front();
    entries.push_back(entry);
}

void Device::logInitialize() {
    std::lock_guard<std::mutex> lock(mutex);
    log(TAVIXSIM_LOG_INIT, 0, 0, 0, 0, nullptr);
}

void Device::freeInterface(Interface& handle) {
    std::lock_guard<std::mutex> lock(mutex);
    log(TAVIXSIM_LOG_FREE, 0, 0, 0, 0, nullptr);
    handle.freed = true;
    wakeReaders();
}

void Device::enqueue(std::deque<Transfer>& queue, const Packet& data, int length, uint64_t dueUs) {
    size_t capacity = &queue == &inQueue[0] ? ResponseCapacity : EventCapacity;
    if (queue.size() >= capacity) return;
    queue.push_back(Transfer{data, static_cast<uint8_t>(length), dueUs});
}

void Device::pollFirmware(uint64_t now) {
    if (!firmware) {
        nextPollUs = UINT64_MAX;
        return;
    }
    if (now < nextPollUs) return;
    std::vector<Packet> events;
    uint64_t next = firmware->poll(now, events);
    for (const Packet& event : events) enqueue(inQueue[1], event, 64, now);
    nextPollUs = next > now ? next : now + 1;
}

bool Device::takeFault(int kind, ArmedFault& fault) {
    if (faults[kind].remaining <= 0) return false;
    fault = faults[kind];
    --faults[kind].remaining;
    return true;
}

void Device::applyAnswerFaults(std::vector<Packet>& answers, std::vector<uint8_t>& lengths, uint64_t& dueUs) {
    ArmedFault fault;
    if (takeFault(TAVIXSIM_FAULT_NO_ANSWER, fault)) {
        answers.clear();
        lengths.clear();
        return;
    }
    if (takeFault(TAVIXSIM_FAULT_STATUS, fault)) {
        answers.assign(1, statusPacket(fault.value, faultText));
        lengths.assign(1, 64);
    }
    if (takeFault(TAVIXSIM_FAULT_BAD_SYNC, fault)) {
        for (Packet& answer : answers) answer[0] = 0x5A;
    }
    if (takeFault(TAVIXSIM_FAULT_BAD_ECHO, fault)) {
        // Another command's identifier, never that of a status packet.
        for (Packet& answer : answers) {
            answer[1] = static_cast<uint8_t>(answer[1] + 1);
            if (answer[1] == 0xEC) answer[1] = 0xED;
        }
    }
    if (takeFault(TAVIXSIM_FAULT_SHORT_ANSWER, fault)) {
        for (uint8_t& length : lengths) length = static_cast<uint8_t>(fault.value);
    }
    if (takeFault(TAVIXSIM_FAULT_LATE_ANSWER, fault)) dueUs += static_cast<uint64_t>(fault.value) * 1000;
}

void Device::request(const UCHAR* data, ULONG length) {
    Packet packet{};
    std::memcpy(packet.data(), data, length);
    const uint64_t now = nowUs();
    pollFirmware(now); // what was due before this request goes out first

    std::vector<Packet> answers, events;
    std::vector<uint8_t> lengths;
    uint64_t dueUs = now + latencyUs;
    if (!scripts.empty()) {
        Script script = scripts.front();
        scripts.pop_front();
        if (script.alsoExecute && firmware) {
            std::vector<Packet> modelAnswers;
            firmware->handleRequest(packet, now, modelAnswers, events);
        }
        answers = script.packets;
        lengths.assign(answers.size(), 64);
    } else if (firmware) {
        firmware->handleRequest(packet, now, answers, events);
        lengths.assign(answers.size(), 64);
        if (!answers.empty()) applyAnswerFaults(answers, lengths, dueUs);
    }
    for (size_t i = 0; i < answers.size(); ++i) enqueue(inQueue[0], answers[i], lengths[i], dueUs);
    for (const Packet& event : events) enqueue(inQueue[1], event, 64, now + latencyUs);
    // The request may have changed what the firmware sends on its own (a
    // new stream rate, a motion): ask it now, so that the event reader is
    // woken only when that brings something new or something sooner.
    nextPollUs = 0;
    pollFirmware(now);
}

DWORD Device::write(Interface& handle, UCHAR pipe, const UCHAR* data, ULONG length, ULONG* transferred) {
    const int slot = pipeSlot(pipe);
    if (transferred != nullptr) *transferred = 0;
    if (slot < 0 || isInSlot(slot) || (data == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(mutex);
    DWORD state = usable(handle);
    if (state != ERROR_SUCCESS) return state;
    const size_t answersBefore = inQueue[0].size();
    const size_t eventsBefore = inQueue[1].size();
    const uint64_t pollBefore = nextPollUs;
    // The device receives the transfer as full-size packets and a short last
    // one (a zero-length packet for an empty transfer).
    ULONG done = 0;
    DWORD result = ERROR_SUCCESS;
    do {
        ULONG n = std::min<ULONG>(64, length - done);
        uint64_t number = packetsOffered++;
        if (number >= writeFaultFrom && number < writeFaultTo) {
            log(TAVIXSIM_LOG_WRITE_FAILED, pipe, static_cast<int>(n), 0, writeFaultError, data + done);
            result = writeFaultError;
            break;
        }
        log(TAVIXSIM_LOG_WRITE, pipe, static_cast<int>(n), 0, 0, data + done);
        if (slot == PipeOut1) {
            ++packetsOn01;
            if (n > 0) request(data + done, n);
        }
        done += n;
    } while (done < length);
    if (transferred != nullptr) *transferred = done;
    // Only a reader with something new to look at is woken, and after the
    // lock is let go, so that it does not wake only to wait for the lock.
    const bool newAnswers = inQueue[0].size() != answersBefore;
    const bool newEvents = inQueue[1].size() != eventsBefore || nextPollUs < pollBefore;
    lock.unlock();
    if (newAnswers) readable[0].notify_all();
    if (newEvents) readable[1].notify_all();
    return result;
}

DWORD Device::read(Interface& handle, UCHAR pipe, UCHAR* buffer, ULONG length, ULONG* transferred) {
    const int slot = pipeSlot(pipe);
    if (transferred != nullptr) *transferred = 0;
    if (slot < 0 || !isInSlot(slot) || (buffer == nullptr && length > 0)) return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(mutex);
    DWORD state = usable(handle);
    if (state != ERROR_SUCCESS) return state;
    std::deque<Transfer>& queue = inQueue[slot == PipeIn1 ? 0 : 1];
    const ULONG timeoutMs = handle.policy[slot][PIPE_TRANSFER_TIMEOUT];
    const uint64_t deadline = timeoutMs == 0 ? UINT64_MAX : nowUs() + static_cast<uint64_t>(timeoutMs) * 1000;
    const uint64_t abortMark = handle.aborts[slot];
    for (;;) {
        const uint64_t now = nowUs();
        if (slot == PipeIn2) pollFirmware(now);
        if (!queue.empty() && queue.front().dueUs <= now) {
            Transfer transfer = queue.front();
            queue.pop_front();
            ULONG n = std::min<ULONG>(length, transfer.length);
            if (n > 0) std::memcpy(buffer, transfer.data.data(), n);
            if (transferred != nullptr) *transferred = n;
            log(TAVIXSIM_LOG_READ, pipe, static_cast<int>(n), 0, 0, transfer.data.data());
            return ERROR_SUCCESS;
        }
        if (now >= deadline) return ERROR_SEM_TIMEOUT;
        uint64_t wake = std::min(deadline, now + LongestWaitUs);
        if (!queue.empty()) wake = std::min(wake, queue.front().dueUs);
        if (slot == PipeIn2) wake = std::min(wake, nextPollUs);
        readable[slot == PipeIn1 ? 0 : 1].wait_until(lock, instantOf(wake));
        if (handle.freed) return ERROR_OPERATION_ABORTED;
        state = usable(handle);
        if (state != ERROR_SUCCESS) return state;
        if (handle.aborts[slot] != abortMark) return ERROR_OPERATION_ABORTED;
    }
}

DWORD Device::setPolicy(Interface& handle, UCHAR pipe, ULONG type, ULONG length, const void* value) {
    const int slot = pipeSlot(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    unsigned int shown = 0;
    if (value != nullptr && length == 1) shown = *static_cast<const UCHAR*>(value);
    if (value != nullptr && length == sizeof(ULONG)) std::memcpy(&shown, value, sizeof(ULONG));
    log(TAVIXSIM_LOG_POLICY, pipe, static_cast<int>(length), type, shown, nullptr);
    if (handle.freed) return ERROR_INVALID_HANDLE;
    if (slot < 0 || value == nullptr) return ERROR_INVALID_PARAMETER;
    switch (type) {
    case PIPE_TRANSFER_TIMEOUT:
        if (length != sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
        break;
    case AUTO_CLEAR_STALL:
        if (length != 1) return ERROR_INVALID_PARAMETER;
        break;
    case SHORT_PACKET_TERMINATE:
        if (length != 1 || isInSlot(slot)) return ERROR_INVALID_PARAMETER;
        break;
    case IGNORE_SHORT_PACKETS:
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case RAW_IO:
        if (length != 1 || !isInSlot(slot)) return ERROR_INVALID_PARAMETER;
        break;
    default: // MAXIMUM_TRANSFER_SIZE can only be read
        return ERROR_INVALID_PARAMETER;
    }
    handle.policy[slot][type] = shown;
    return ERROR_SUCCESS;
}

DWORD Device::getPolicy(Interface& handle, UCHAR pipe, ULONG type, ULONG* length, void* value) {
    const int slot = pipeSlot(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    if (handle.freed) return ERROR_INVALID_HANDLE;
    if (slot < 0 || length == nullptr || value == nullptr || type == 0 || type >= PolicyCount)
        return ERROR_INVALID_PARAMETER;
    ULONG size = (type == PIPE_TRANSFER_TIMEOUT || type == MAXIMUM_TRANSFER_SIZE) ? sizeof(ULONG) : 1;
    if (*length < size) {
        *length = size;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    ULONG stored = type == MAXIMUM_TRANSFER_SIZE ? MaximumTransferSize : handle.policy[slot][type];
    if (size == 1) {
        *static_cast<UCHAR*>(value) = static_cast<UCHAR>(stored);
    } else {
        std::memcpy(value, &stored, sizeof stored);
    }
    *length = size;
    return ERROR_SUCCESS;
}

// A pipe reset clears the host side of the pipe (a halt, the data toggle);
// transfers the device has already queued stay queued, as in the device's
// own buffer.
DWORD Device::resetPipe(Interface& handle, UCHAR pipe) {
    const int slot = pipeSlot(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    log(TAVIXSIM_LOG_RESET, pipe, 0, 0, 0, nullptr);
    if (slot < 0) return ERROR_INVALID_PARAMETER;
    return usable(handle);
}

DWORD Device::abortPipe(Interface& handle, UCHAR pipe) {
    const int slot = pipeSlot(pipe);
    std::lock_guard<std::mutex> lock(mutex);
    log(TAVIXSIM_LOG_ABORT, pipe, 0, 0, 0, nullptr);
    if (slot < 0) return ERROR_INVALID_PARAMETER;
    if (handle.freed) return ERROR_INVALID_HANDLE;
    ++handle.aborts[slot];
    wakeReaders();
    return ERROR_SUCCESS;
}

// ---- Bus events ------------------------------------------------------------

void Device::unplug() {
    std::lock_guard<std::mutex> lock(mutex);
    plugged = false;
    ++generation; // every interface opened so far is dead for good
    // Transfers in flight are lost with the cable; the firmware keeps its state.
    inQueue[0].clear();
    inQueue[1].clear();
    wakeReaders();
}

void Device::replug() {
    std::lock_guard<std::mutex> lock(mutex);
    plugged = true;
    nextPollUs = 0;
    wakeReaders();
}

// ---- Control API -----------------------------------------------------------

int Device::setLatencyUs(int microseconds) {
    if (microseconds < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    latencyUs = static_cast<uint64_t>(microseconds);
    return 0;
}

int Device::floodMeasurements(int count) {
    if (!firmware || count < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t now = nowUs();
    pollFirmware(now);
    std::vector<Packet> events;
    firmware->makeMeasurements(count, now, events);
    for (const Packet& event : events) enqueue(inQueue[1], event, 64, now);
    wakeReaders();
    return 0;
}

int Device::inject(int pipe, const unsigned char* data, int length) {
    if ((pipe != 0x81 && pipe != 0x82) || length < 0 || length > 64 || (data == nullptr && length > 0)) return -1;
    Packet packet{};
    if (length > 0) std::memcpy(packet.data(), data, static_cast<size_t>(length));
    std::lock_guard<std::mutex> lock(mutex);
    enqueue(inQueue[pipe == 0x81 ? 0 : 1], packet, length, nowUs());
    wakeReaders();
    return 0;
}

int Device::scriptAnswer(const unsigned char* packets, int count, bool alsoExecute) {
    if (count < 0 || (packets == nullptr && count > 0)) return -1;
    Script script;
    script.alsoExecute = alsoExecute;
    for (int i = 0; i < count; ++i) {
        Packet packet;
        std::memcpy(packet.data(), packets + 64 * i, 64);
        script.packets.push_back(packet);
    }
    std::lock_guard<std::mutex> lock(mutex);
    scripts.push_back(script);
    return 0;
}

int Device::clearScript() {
    std::lock_guard<std::mutex> lock(mutex);
    scripts.clear();
    return 0;
}

int Device::setFault(int kind, int value, int extra, int count) {
    if (kind == TAVIXSIM_FAULT_NONE) return clearFaults();
    if (kind < TAVIXSIM_FAULT_NO_ANSWER || kind > TAVIXSIM_FAULT_WRITE_ERROR) return -1;
    if (kind == TAVIXSIM_FAULT_SHORT_ANSWER && (value < 0 || value > 63)) return -1;
    if (kind == TAVIXSIM_FAULT_STATUS && (value < 0 || value > 255)) return -1;
    if (kind == TAVIXSIM_FAULT_LATE_ANSWER && value < 0) return -1;
    if (kind == TAVIXSIM_FAULT_WRITE_ERROR && (value < 0 || (count > 0 && extra <= 0))) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (kind == TAVIXSIM_FAULT_WRITE_ERROR) {
        writeFaultFrom = packetsOffered + static_cast<uint64_t>(value);
        writeFaultTo = count > 0 ? writeFaultFrom + static_cast<uint64_t>(count) : writeFaultFrom;
        writeFaultError = static_cast<DWORD>(extra);
        return 0;
    }
    faults[kind].remaining = count > 0 ? count : 0;
    faults[kind].value = value;
    faults[kind].extra = extra;
    return 0;
}

int Device::setFaultText(const char* text) {
    if (text == nullptr) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    faultText = text;
    return 0;
}

int Device::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex);
    for (ArmedFault& fault : faults) fault = ArmedFault();
    writeFaultFrom = writeFaultTo = 0;
    faultText.clear();
    return 0;
}

int Device::logCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(entries.size());
}

int Device::logGet(int index, TavixSimLogEntry* entry) {
    if (entry == nullptr || index < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (static_cast<size_t>(index) >= entries.size()) return -1;
    *entry = entries[static_cast<size_t>(index)];
    return 0;
}

int Device::logClear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    packetsOn01 = 0;
    return 0;
}

int Device::writes() {
    std::lock_guard<std::mutex> lock(mutex);
    return packetsOn01;
}

int Device::flashRead(unsigned int address, unsigned char* buffer, int length) {
    if (!firmware || length < 0 || (buffer == nullptr && length > 0)) return -1;
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<uint8_t>& flash = firmware->flash();
    if (static_cast<uint64_t>(address) + static_cast<uint64_t>(length) > flash.size()) return -1;
    if (length > 0) std::memcpy(buffer, flash.data() + address, static_cast<size_t>(length));
    return 0;
}

} // namespace tavixsim

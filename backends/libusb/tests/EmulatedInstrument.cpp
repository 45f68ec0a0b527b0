#include "EmulatedInstrument.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace usbtest {

namespace {

const uint16_t vendorId = 0x04D8;
const uint16_t productId = 0xF656;
// Packets the device holds per IN endpoint while nobody reads them.
const size_t inQueueBound = 4096;

uint64_t nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::vector<uint8_t> deviceDescriptor(uint16_t bcdDevice) {
    return {0x12, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x40,
            static_cast<uint8_t>(vendorId & 0xFF), static_cast<uint8_t>(vendorId >> 8),
            static_cast<uint8_t>(productId & 0xFF), static_cast<uint8_t>(productId >> 8),
            static_cast<uint8_t>(bcdDevice & 0xFF), static_cast<uint8_t>(bcdDevice >> 8), 0x01, 0x02, 0x03, 0x01};
}

// One configuration: interface 0 (vendor class) with bulk OUT 0x01, IN 0x81,
// OUT 0x02, IN 0x82 of 64 bytes.
std::vector<uint8_t> configurationDescriptor() {
    std::vector<uint8_t> d = {0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                              0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00};
    for (uint8_t endpoint : {0x01, 0x81, 0x02, 0x82}) {
        const uint8_t e[] = {0x07, 0x05, endpoint, 0x02, 0x40, 0x00, 0x00};
        d.insert(d.end(), e, e + sizeof e);
    }
    return d;
}

std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string threeDigits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

} // namespace

UMockdevTestbed* testbed() {
    static UMockdevTestbed* bed = umockdev_testbed_new();
    return bed;
}

bool underWrapper() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

struct EmulatedInstrument::Urb {
    UMockdevIoctlData* data = nullptr;   // the client's usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr; // its buffer
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int status = 0;
    std::vector<uint8_t> reply; // IN data (control: the data stage)
    uint64_t order = 0;
    ~Urb() {
        if (buffer != nullptr) g_object_unref(buffer);
        if (data != nullptr) g_object_unref(data);
    }
};

struct EmulatedInstrument::Client {
    std::deque<std::unique_ptr<Urb>> pending;
    std::deque<std::unique_ptr<Urb>> done;
    bool claimed = false;
};

EmulatedInstrument::EmulatedInstrument(const InstrumentSetup& setup)
    : description(setup), model(new tavixsim::Firmware(setup.serial)) {
    if (!underWrapper()) throw std::runtime_error("the emulated bus needs umockdev-wrapper");
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&EmulatedInstrument::handleIoctl), this);
    g_signal_connect(handler, "client-vanished", G_CALLBACK(&EmulatedInstrument::clientVanished), this);
    addToTestbed();
    clock = std::thread([this] { clockLoop(); });
}

EmulatedInstrument::~EmulatedInstrument() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        changed.notify_all();
    }
    clock.join();
    if (plugged()) unplug();
    if (attached) umockdev_testbed_detach_ioctl(testbed(), nodePath().c_str(), nullptr);
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& entry : clients) g_object_unref(entry.first);
    clients.clear();
    g_object_unref(handler);
    if (fifo >= 0) close(fifo);
}

std::string EmulatedInstrument::sysfsPath() const { return syspath; }

std::string EmulatedInstrument::nodePath() const {
    return "/dev/bus/usb/" + threeDigits(description.bus) + "/" + threeDigits(description.device);
}

void EmulatedInstrument::addToTestbed() {
    std::string name = std::to_string(description.bus) + "-" + description.ports;
    std::string node = nodePath().substr(5);
    char bcd[8];
    std::snprintf(bcd, sizeof bcd, "%04x", description.bcdDevice);
    std::vector<uint8_t> descriptors = deviceDescriptor(description.bcdDevice);
    std::vector<uint8_t> configuration = configurationDescriptor();
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    std::string record = "P: /devices/pci0000:00/0000:00:14.0/usb" + std::to_string(description.bus) + "/" + name +
                         "\nN: " + node + "\nE: DEVNAME=" + nodePath() +
                         "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=" + threeDigits(description.bus) +
                         "\nE: DEVNUM=" + threeDigits(description.device) + "\nE: PRODUCT=4d8/f656/" +
                         std::to_string(description.bcdDevice) + "\nA: idVendor=04d8\nA: idProduct=f656\nA: bcdDevice=" +
                         bcd + "\nA: busnum=" + std::to_string(description.bus) +
                         "\nA: devnum=" + std::to_string(description.device) +
                         "\nA: speed=12\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bNumInterfaces= 1\n" +
                         (description.sysfsSerial ? "A: serial=" + description.serial + "\n" : std::string()) +
                         "H: descriptors=" + hex(descriptors) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed(), record.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the emulated device: " + message);
    }
    syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(description.bus) + "/" + name;
    makeFifo();
    // The handler of an earlier plug-in stays attached until now, so that
    // clients of the removed device could still reap their last URBs.
    if (attached) umockdev_testbed_detach_ioctl(testbed(), nodePath().c_str(), nullptr);
    attached = false;
    if (!umockdev_testbed_attach_ioctl(testbed(), nodePath().c_str(), handler, &error)) {
        std::string message = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the device handler: " + message);
    }
    attached = true;
    {
        std::lock_guard<std::mutex> guard(mutex);
        isPlugged = true;
    }
    umockdev_testbed_uevent(testbed(), syspath.c_str(), "add");
}

void EmulatedInstrument::makeFifo() {
    gchar* root = umockdev_testbed_get_root_dir(testbed());
    std::string path = std::string(root) + nodePath();
    g_free(root);
    std::lock_guard<std::mutex> guard(mutex);
    if (fifo >= 0) close(fifo);
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("cannot make the device FIFO " + path);
    chmod(path.c_str(), 0666);
    fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) throw std::runtime_error("cannot open the device FIFO " + path);
    // One page: a single byte fills it, so that it is not writable.
    fcntl(fifo, F_SETPIPE_SZ, 4096);
    fifoFull = false;
    setReadable(false);
}

// "Readable" for libusb: it polls the node for writability.
void EmulatedInstrument::setReadable(bool ready) {
    if (ready && fifoFull) {
        char drain[4096];
        while (read(fifo, drain, sizeof drain) > 0) {
        }
        fifoFull = false;
    } else if (!ready && !fifoFull) {
        char byte = 0;
        while (write(fifo, &byte, 1) == 1) {
        }
        fifoFull = true;
    }
}

void EmulatedInstrument::refreshReadiness() {
    bool ready = false;
    for (auto& entry : clients) ready = ready || !entry.second->done.empty();
    setReadable(ready);
}

void EmulatedInstrument::setNodeAccessible(bool accessible) {
    gchar* root = umockdev_testbed_get_root_dir(testbed());
    std::string path = std::string(root) + nodePath();
    g_free(root);
    chmod(path.c_str(), accessible ? 0666 : 0);
}

std::vector<Packet> EmulatedInstrument::written() {
    std::lock_guard<std::mutex> guard(mutex);
    return log;
}

void EmulatedInstrument::clearWritten() {
    std::lock_guard<std::mutex> guard(mutex);
    log.clear();
}

void EmulatedInstrument::inject(uint8_t endpoint, const Packet& packet) {
    std::lock_guard<std::mutex> guard(mutex);
    inQueues[endpoint].push_back(packet);
    deliverLocked();
}

void EmulatedInstrument::setSilent(bool on) {
    std::lock_guard<std::mutex> guard(mutex);
    silent = on;
}

void EmulatedInstrument::stallNext(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(mutex);
    ++stalls[endpoint];
    deliverLocked();
}

int EmulatedInstrument::haltsCleared(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(mutex);
    return cleared[endpoint];
}

int EmulatedInstrument::pendingReads(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (auto& entry : clients) {
        for (auto& urb : entry.second->pending) n += urb->endpoint == endpoint ? 1 : 0;
    }
    return n;
}

int EmulatedInstrument::openClients() {
    std::lock_guard<std::mutex> guard(mutex);
    pruneLocked();
    return static_cast<int>(clients.size());
}

// Clients whose descriptor was closed (umockdev does not always report
// them as vanished) are forgotten with their URBs and claims.
void EmulatedInstrument::pruneLocked() {
    for (auto it = clients.begin(); it != clients.end();) {
        if (umockdev_ioctl_client_get_connected(it->first)) {
            ++it;
            continue;
        }
        g_object_unref(it->first);
        it = clients.erase(it);
    }
    refreshReadiness();
}

int EmulatedInstrument::claimedInterfaces() {
    std::lock_guard<std::mutex> guard(mutex);
    pruneLocked();
    int n = 0;
    for (auto& entry : clients) n += entry.second->claimed ? 1 : 0;
    return n;
}

bool EmulatedInstrument::plugged() {
    std::lock_guard<std::mutex> guard(mutex);
    return isPlugged;
}

void EmulatedInstrument::unplug() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!isPlugged) return;
        isPlugged = false;
        for (auto& entry : clients) {
            Client& client = *entry.second;
            while (!client.pending.empty()) {
                client.pending.front()->status = -ENODEV;
                client.pending.front()->reply.clear();
                client.done.push_back(std::move(client.pending.front()));
                client.pending.pop_front();
            }
        }
        inQueues.clear();
        refreshReadiness();
    }
    umockdev_testbed_uevent(testbed(), syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed(), syspath.c_str());
}

void EmulatedInstrument::replug() {
    if (plugged()) return;
    addToTestbed();
}

void EmulatedInstrument::clockLoop() {
    std::unique_lock<std::mutex> guard(mutex);
    while (!stopping) {
        std::vector<tavixsim::Packet> events;
        uint64_t next = model->poll(nowUs(), events);
        if (isPlugged && !silent) {
            for (const tavixsim::Packet& event : events) {
                std::deque<Packet>& queue = inQueues[0x82];
                if (queue.size() >= inQueueBound) queue.pop_front();
                queue.push_back(event);
            }
            if (!events.empty()) deliverLocked();
        }
        uint64_t now = nowUs();
        // Woken early by a request (which may change the stream rate).
        uint64_t wait = next == UINT64_MAX ? 1000000 : (next > now ? next - now : 0);
        if (wait > 1000000) wait = 1000000;
        if (wait > 0) changed.wait_for(guard, std::chrono::microseconds(wait));
    }
}

// Hands queued IN packets and due stalls to the oldest waiting URB of each
// endpoint.
void EmulatedInstrument::deliverLocked() {
    for (uint8_t endpoint : {uint8_t(0x81), uint8_t(0x82)}) {
        for (;;) {
            bool stall = stalls[endpoint] > 0;
            std::deque<Packet>& queue = inQueues[endpoint];
            if (!stall && queue.empty()) break;
            Client* owner = nullptr;
            size_t at = 0;
            uint64_t oldest = UINT64_MAX;
            for (auto& entry : clients) {
                auto& pending = entry.second->pending;
                for (size_t i = 0; i < pending.size(); ++i) {
                    if (pending[i]->endpoint == endpoint && pending[i]->order < oldest) {
                        oldest = pending[i]->order;
                        owner = entry.second.get();
                        at = i;
                    }
                }
            }
            if (owner == nullptr) break;
            std::unique_ptr<Urb> urb = std::move(owner->pending[at]);
            owner->pending.erase(owner->pending.begin() + static_cast<long>(at));
            if (stall) {
                --stalls[endpoint];
                urb->status = -EPIPE;
            } else {
                urb->reply.assign(queue.front().begin(), queue.front().end());
                queue.pop_front();
            }
            owner->done.push_back(std::move(urb));
        }
    }
    refreshReadiness();
}

void EmulatedInstrument::completeNow(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

void EmulatedInstrument::completeControl(Urb& urb) {
    const uint8_t* setup = urb.buffer->data;
    uint8_t requestType = setup[0], request = setup[1];
    uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    std::vector<uint8_t> answer;
    bool known = false;
    if (requestType == 0x80 && request == 0x06) {
        uint8_t type = static_cast<uint8_t>(value >> 8), index = static_cast<uint8_t>(value & 0xFF);
        known = true;
        if (type == 1) answer = deviceDescriptor(description.bcdDevice);
        else if (type == 2) answer = configurationDescriptor();
        else if (type == 3 && index == 0) answer = {0x04, 0x03, 0x09, 0x04};
        else if (type == 3 && index == 1) answer = stringDescriptor("TAVIX");
        else if (type == 3 && index == 2) answer = stringDescriptor("TAVIX controller");
        else if (type == 3 && index == 3) answer = stringDescriptor(description.serial);
        else known = false;
    }
    if (!known) {
        urb.status = -EPIPE;
        return;
    }
    if (answer.size() > length) answer.resize(length);
    urb.reply = answer;
}

void EmulatedInstrument::handleSubmit(UMockdevIoctlClient* client) {
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_ptr<Urb> urb(new Urb);
    urb->data = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), &error);
    if (urb->data == nullptr) {
        g_clear_error(&error);
        completeNow(client, -1, EFAULT);
        return;
    }
    auto* raw = reinterpret_cast<struct usbdevfs_urb*>(urb->data->data);
    urb->type = raw->type;
    urb->endpoint = raw->endpoint;
    if (raw->buffer_length > 0) {
        urb->buffer = umockdev_ioctl_data_resolve(urb->data, offsetof(struct usbdevfs_urb, buffer),
                                                  static_cast<gsize>(raw->buffer_length), &error);
        if (urb->buffer == nullptr) {
            g_clear_error(&error);
            completeNow(client, -1, EFAULT);
            return;
        }
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (!isPlugged) {
        completeNow(client, -1, ENODEV);
        return;
    }
    Client& state = *clients[client];
    if (!state.claimed && urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        completeNow(client, -1, EINVAL);
        return;
    }
    static uint64_t order = 0;
    urb->order = ++order;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (urb->buffer == nullptr || urb->buffer->data_len < 8) {
            completeNow(client, -1, EINVAL);
            return;
        }
        completeControl(*urb);
        state.done.push_back(std::move(urb));
    } else if ((urb->endpoint & 0x80) == 0) {
        uint8_t endpoint = urb->endpoint;
        if (stalls[endpoint] > 0) {
            --stalls[endpoint];
            urb->status = -EPIPE;
        } else if (endpoint == 0x01 && urb->buffer != nullptr) {
            Packet packet{};
            std::memcpy(packet.data(), urb->buffer->data,
                        std::min(packet.size(), static_cast<size_t>(urb->buffer->data_len)));
            log.push_back(packet);
            if (!silent) {
                tavixsim::Packet request;
                std::copy(packet.begin(), packet.end(), request.begin());
                std::vector<tavixsim::Packet> answers, events;
                model->handleRequest(request, nowUs(), answers, events);
                for (auto& answer : answers) inQueues[0x81].push_back(answer);
                for (auto& event : events) inQueues[0x82].push_back(event);
                changed.notify_all();
            }
        }
        state.done.push_back(std::move(urb));
    } else {
        state.pending.push_back(std::move(urb));
    }
    completeNow(client, 0, 0);
    deliverLocked();
}

void EmulatedInstrument::handleReap(UMockdevIoctlClient* client) {
    std::unique_ptr<Urb> urb;
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client& state = *clients[client];
        if (state.done.empty()) {
            completeNow(client, -1, isPlugged ? EAGAIN : ENODEV);
            return;
        }
        urb = std::move(state.done.front());
        state.done.pop_front();
        refreshReadiness();
    }
    auto* raw = reinterpret_cast<struct usbdevfs_urb*>(urb->data->data);
    raw->status = urb->status;
    bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    if ((urb->endpoint & 0x80) != 0 || control) {
        size_t offset = control ? 8 : 0;
        size_t room = urb->buffer != nullptr ? static_cast<size_t>(urb->buffer->data_len) - offset : 0;
        size_t count = std::min(room, urb->reply.size());
        if (count > 0) std::memcpy(urb->buffer->data + offset, urb->reply.data(), count);
        raw->actual_length = static_cast<int>(count);
    } else {
        raw->actual_length = urb->status == 0 ? raw->buffer_length : 0;
    }
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (target == nullptr) {
        g_clear_error(&error);
        completeNow(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(target, 0, urb->data);
    completeNow(client, 0, 0);
    g_object_unref(target);
}

void EmulatedInstrument::handleDiscard(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    unsigned long address = 0;
    std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
    std::lock_guard<std::mutex> guard(mutex);
    Client& state = *clients[client];
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
        if ((*it)->data->client_addr != address) continue;
        (*it)->status = -ENOENT;
        state.done.push_back(std::move(*it));
        state.pending.erase(it);
        refreshReadiness();
        completeNow(client, 0, 0);
        return;
    }
    completeNow(client, -1, EINVAL);
}

int EmulatedInstrument::handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* raw) {
    EmulatedInstrument& self = *static_cast<EmulatedInstrument*>(raw);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    {
        std::lock_guard<std::mutex> guard(self.mutex);
        if (self.clients.find(client) == self.clients.end()) {
            self.pruneLocked();
            g_object_ref(client);
            self.clients[client].reset(new Client);
        }
    }
    switch (request) {
    case USBDEVFS_SUBMITURB:
        self.handleSubmit(client);
        return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        self.handleReap(client);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        self.handleDiscard(client);
        return TRUE;
    default:
        break;
    }
    std::lock_guard<std::mutex> guard(self.mutex);
    if (!self.isPlugged) {
        self.completeNow(client, -1, ENODEV);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    auto resolved = [&](size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, &error); };
    Client& state = *self.clients[client];
    auto claim = [&](unsigned interfaceNumber) {
        if (interfaceNumber != 0) return EINVAL;
        for (auto& entry : self.clients) {
            if (entry.first != client && entry.second->claimed && umockdev_ioctl_client_get_connected(entry.first))
                return EBUSY;
        }
        state.claimed = true;
        return 0;
    };
    long result = 0;
    int code = 0;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = resolved(sizeof(uint32_t));
        uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        if (caps != nullptr) {
            std::memcpy(caps->data, &value, sizeof value);
            self.completeNow(client, 0, 0);
            g_object_unref(caps);
            return TRUE;
        }
        code = EFAULT;
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* number = resolved(sizeof(unsigned int));
        unsigned int interfaceNumber = 0;
        if (number != nullptr) {
            std::memcpy(&interfaceNumber, number->data, sizeof interfaceNumber);
            g_object_unref(number);
        }
        if (request == USBDEVFS_CLAIMINTERFACE) {
            code = claim(interfaceNumber);
        } else if (state.claimed && interfaceNumber == 0) {
            state.claimed = false;
        } else {
            code = EINVAL;
        }
        break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* claimData = resolved(sizeof(struct usbdevfs_disconnect_claim));
        unsigned int interfaceNumber = 0;
        if (claimData != nullptr) {
            std::memcpy(&interfaceNumber, claimData->data, sizeof interfaceNumber);
            g_object_unref(claimData);
        }
        code = claim(interfaceNumber);
        break;
    }
    case USBDEVFS_GETDRIVER:
        code = ENODATA; // no kernel driver is bound to the vendor interface
        break;
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* inner = resolved(sizeof(struct usbdevfs_ioctl));
        int innerCode = 0;
        if (inner != nullptr) {
            innerCode = reinterpret_cast<struct usbdevfs_ioctl*>(inner->data)->ioctl_code;
            g_object_unref(inner);
        }
        if (innerCode == static_cast<int>(USBDEVFS_DISCONNECT)) code = ENODATA;
        break;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
        UMockdevIoctlData* number = resolved(sizeof(unsigned int));
        unsigned int endpoint = 0;
        if (number != nullptr) {
            std::memcpy(&endpoint, number->data, sizeof endpoint);
            g_object_unref(number);
        }
        if (request == USBDEVFS_CLEAR_HALT) ++self.cleared[static_cast<uint8_t>(endpoint)];
        break;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
        break;
    case USBDEVFS_GET_SPEED:
        result = 2; // full speed
        break;
    default:
        code = ENOTTY;
        break;
    }
    g_clear_error(&error);
    self.completeNow(client, code != 0 ? -1 : result, code);
    return TRUE;
}

void EmulatedInstrument::clientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* raw) {
    static_cast<EmulatedInstrument*>(raw)->dropClient(client);
}

void EmulatedInstrument::dropClient(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = clients.find(client);
    if (found == clients.end()) return;
    clients.erase(found);
    g_object_unref(client);
    refreshReadiness();
}

} // namespace usbtest

#include "BackendFixture.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace usbtest {

bool eventually(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Packet packet(std::initializer_list<uint8_t> bytes) {
    Packet p{};
    size_t i = 0;
    for (uint8_t b : bytes) p[i++] = b;
    return p;
}

namespace {

// The thread's capability sets (capget/capset work per thread).
bool threadCapabilities(__user_cap_data_struct (&data)[2], bool set) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

const unsigned fileRights[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

} // namespace

NoFileRights::NoFileRights() {
    if (geteuid() != 0) return; // file modes apply anyway
    __user_cap_data_struct data[2];
    if (!threadCapabilities(data, false)) return;
    for (unsigned cap : fileRights) data[cap / 32].effective &= ~(1u << (cap % 32));
    dropped = threadCapabilities(data, true);
}

NoFileRights::~NoFileRights() {
    if (!dropped) return;
    __user_cap_data_struct data[2];
    if (!threadCapabilities(data, false)) return;
    for (unsigned cap : fileRights) data[cap / 32].effective |= 1u << (cap % 32);
    threadCapabilities(data, true);
}

namespace {

int entries(const char* folder) {
    int n = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

} // namespace

int threadCount() { return entries("/proc/self/task"); }
int descriptorCount() { return entries("/proc/self/fd") - 1; } // less the one reading it

void BackendTest::SetUp() {
    plug(InstrumentSetup());
    expectAttached(1);
    ASSERT_EQ(tavix_open(&link), TAVIX_OK);
}

void BackendTest::TearDown() {
    if (link != nullptr) {
        tavix_disconnect(link);
        tavix_close(&link);
    }
    instruments.clear();
    EXPECT_TRUE(eventually([] { return tavix_get_num_attached() == 0; })) << "the bus did not settle";
}

EmulatedInstrument& BackendTest::plug(const InstrumentSetup& setup) {
    instruments.emplace_back(new EmulatedInstrument(setup));
    return *instruments.back();
}

void BackendTest::expectAttached(int count) {
    ASSERT_TRUE(eventually([count] { return tavix_get_num_attached() == count; }))
        << "attached: " << tavix_get_num_attached() << ", expected " << count;
}

void BackendTest::connect() {
    ASSERT_EQ(tavix_select_index(link, 0), TAVIX_OK);
    ASSERT_EQ(tavix_connect(link), TAVIX_OK);
}

} // namespace usbtest

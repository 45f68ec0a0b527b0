// SetupAPI of the simulated bus: what device discovery sees.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "SystemLibraries.h"

using namespace simtest;

namespace {

// The flags for listing by interface class only what is plugged in; tests pass others to see
// absent devices or to provoke a failure.
const DWORD instrumentFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// The last error expected when a record's cbSize does not match the process's own layout.
const DWORD invalidUserBuffer = 1784;

// Owns one device information set for the length of a scope. An invalid handle is kept so that a
// test can check it, and is not passed to the destroy call. Use one object per handle, since each
// destructor destroys the handle it holds.
struct Set {
    HDEVINFO handle;
    explicit Set(DWORD flags = instrumentFlags, const GUID* guid = &instrumentClass())
        : handle(procs().SetupDiGetClassDevsA(guid, nullptr, nullptr, flags)) {}
    ~Set() {
        if (handle != INVALID_HANDLE_VALUE) procs().SetupDiDestroyDeviceInfoList(handle);
    }
};

struct Found {
    std::string path;
    std::string hardwareIds; // REG_MULTI_SZ, as read
};

// Walks a set as discovery does: interface i, device element i, its
// hardware IDs (size query first) and its device path (size query first).
std::vector<Found> walk(HDEVINFO set) {
    const Procedures& p = procs();
    std::vector<Found> found;
    // The loop has no bound of its own: it ends at the first index that is not listed, and that
    // failure must be the regular end of the list.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA interfaceData;
        std::memset(&interfaceData, 0, sizeof interfaceData);
        interfaceData.cbSize = sizeof interfaceData;
        // Zeroed first, so that a success can be seen to leave the last error untouched.
        SetLastError(0);
        BOOL listed = p.SetupDiEnumDeviceInterfaces(set, nullptr, &instrumentClass(), i, &interfaceData);
        // Read at once, before another call can change it.
        DWORD error = GetLastError();
        if (!listed) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, error) << "interface " << i;
            break;
        }
        EXPECT_EQ(0u, error) << "a success leaves the last error alone";

        SP_DEVINFO_DATA info;
        std::memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        // The same index serves both lists, which works because the bus gives each device one
        // interface and keeps both lists in the same order.
        EXPECT_TRUE(p.SetupDiEnumDeviceInfo(set, i, &info));

        DWORD type = 0, required = 0;
        // With no buffer the call fails, yet it still reports the type and the size needed for the
        // second call.
        EXPECT_FALSE(p.SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, nullptr, 0, &required));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
        // The filler is not zero, so the terminators found later must have been written by the
        // call.
        std::vector<BYTE> ids(required, 0xEE);
        EXPECT_TRUE(
            p.SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, ids.data(), required, nullptr));

        DWORD detailSize = 0;
        EXPECT_FALSE(p.SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &detailSize, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        // Filled with 'x' for the same reason: the path ends properly only if the call writes its
        // terminator.
        std::vector<char> buffer(detailSize, 'x');
        SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // cbSize states the size of the fixed record, not of the buffer, whose size is passed
        // separately.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_TRUE(p.SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, detailSize, nullptr, nullptr));
        std::string path = detail->DevicePath;
        // The size covers the header, the path and one terminator, with no padding: with
        // DevicePath at offset 4, a path of 60 characters needs 65 bytes.
        EXPECT_EQ(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1, detailSize);

        // Built from the whole range, since a C string would stop at the zero after the first
        // hardware ID.
        found.push_back(Found{path, std::string(ids.begin(), ids.end())});
    }
    return found;
}

// The text between the second and the third '#'.
std::string serialOf(const std::string& path) {
    // A '#' that is not found passes npos on to the later steps, so a path with fewer than three
    // gives an empty string. From "usb#vid#A1#{guid}" the result is "A1".
    size_t first = path.find('#');
    size_t second = first == std::string::npos ? first : path.find('#', first + 1);
    size_t third = second == std::string::npos ? second : path.find('#', second + 1);
    return third == std::string::npos ? std::string() : path.substr(second + 1, third - second - 1);
}

} // namespace

// The values come from firstUse() and not from the bus as it stands, because other tests reset it.
TEST(Enumeration, FirstUseOfTheBusShowsTheDefaultInstrument) {
    EXPECT_EQ(1, firstUse().count);
    EXPECT_EQ(0, firstUse().defaultId);
    EXPECT_EQ(std::string(TAVIXSIM_DEFAULT_SERIAL), serialOf(firstUse().defaultPath));
}

// Three devices, one of them with foreign hardware IDs, must come back in the order they were
// attached. The foreign one is listed too, so the interface class alone does not identify an
// instrument.
TEST(Enumeration, ListsEveryDeviceOfTheClassInAttachOrderWithItsIdentity) {
    tavixsim_reset();
    const int a = tavixsim_attach("A1");
    const int b = tavixsim_attach("b22");
    const int foreign = tavixsim_attach_foreign("F9", "USB\\VID_1234&PID_0001");
    ASSERT_EQ(3, tavixsim_count());

    Set set;
    ASSERT_NE(INVALID_HANDLE_VALUE, set.handle);
    std::vector<Found> found = walk(set.handle);
    ASSERT_EQ(3u, found.size());

    // The written \0 and the literal's own terminator form the double zero that ends a
    // REG_MULTI_SZ, which is why sizeof is used for the length below.
    static const char instrumentIds[] = "USB\\VID_04D8&PID_F656&REV_0100\0USB\\VID_04D8&PID_F656\0";
    // The length 23 for the foreign device is 21 characters and two zeros; without an explicit
    // length the string would end at the first zero.
    const struct {
        int id;
        const char* serial;
        std::string hardwareIds;
    } expected[] = {
        {a, "A1", std::string(instrumentIds, sizeof instrumentIds)},
        {b, "b22", std::string(instrumentIds, sizeof instrumentIds)}, // as given; discovery upper-cases
        {foreign, "F9", std::string("USB\\VID_1234&PID_0001\0\0", 23)},
    };
    // Entries are matched by position, so a wrong order fails here even if every device is listed.
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(devicePath(expected[i].id), found[i].path);
        EXPECT_EQ(expected[i].serial, serialOf(found[i].path));
        EXPECT_EQ(expected[i].hardwareIds, found[i].hardwareIds);
        const std::string& path = found[i].path;
        // Where the path has no separator, npos + 1 wraps to 0 and the whole path counts as the
        // name.
        size_t name = path.find_last_of("/\\") + 1;
        // serialOf counts '#' from the start of the path, so one in the directory part would shift
        // its result.
        EXPECT_EQ(std::string::npos, path.substr(0, name).find('#')) << path;
        EXPECT_EQ("{45c1e5e3-fe1e-49aa-839a-54c13c706052}", path.substr(path.rfind('#') + 1));
    }
    // Spells out one whole name, which also shows that the serial keeps its upper case while the
    // rest is lower case.
    EXPECT_EQ(0, found[0].path.compare(found[0].path.find_last_of("/\\") + 1, std::string::npos,
                                       "usb#vid_04d8&pid_f656#A1#{45c1e5e3-fe1e-49aa-839a-54c13c706052}"));
}

// An empty bus still yields a valid set; the end shows only in the first enumeration, whose error
// walk() checks.
TEST(Enumeration, EmptyBusEndsAtOnceWithNoMoreItems) {
    tavixsim_reset();
    Set set;
    ASSERT_NE(INVALID_HANDLE_VALUE, set.handle);
    EXPECT_TRUE(walk(set.handle).empty());
}

// Each call gets a record that is right in everything but cbSize, so the size alone can be the
// cause of the refusal.
TEST(Enumeration, RecordSizesMustBeThoseOfTheProcess) {
    tavixsim_reset();
    tavixsim_attach("A1");
    Set set;
    const HDEVINFO live = set.handle;
    const Procedures& p = procs();
    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof interfaceData;
    // Fills a valid record from which the wrong one is copied below.
    ASSERT_TRUE(p.SetupDiEnumDeviceInterfaces(live, nullptr, &instrumentClass(), 0, &interfaceData));
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    ASSERT_TRUE(p.SetupDiEnumDeviceInfo(live, 0, &info));

    SP_DEVICE_INTERFACE_DATA wrongInterface = interfaceData;
    // One size is too large and the other too small, so a check in one direction only would not
    // pass.
    wrongInterface.cbSize = sizeof wrongInterface + 4;
    SP_DEVINFO_DATA wrongInfo = info;
    wrongInfo.cbSize = sizeof wrongInfo - 4;
    char buffer[512];
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    BYTE ids[256];

    const struct {
        const char* what;
        std::function<BOOL()> call;
    } cases[] = {
        {"interface record",
         [&] { return p.SetupDiEnumDeviceInterfaces(live, nullptr, &instrumentClass(), 0, &wrongInterface); }},
        {"device element", [&] { return p.SetupDiEnumDeviceInfo(live, 0, &wrongInfo); }},
        {"device element of a property query",
         [&] {
             return p.SetupDiGetDeviceRegistryPropertyA(live, &wrongInfo, SPDRP_HARDWAREID, nullptr, ids, sizeof ids,
                                                        nullptr);
         }},
        {"interface record of a detail query",
         [&] { return p.SetupDiGetDeviceInterfaceDetailA(live, &wrongInterface, nullptr, 0, nullptr, nullptr); }},
        {"detail record larger than its fixed part",
         [&] {
             // Set inside the lambda because detail is shared; it stays wrong after the loop until
             // it is restored.
             detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) + 1;
             return p.SetupDiGetDeviceInterfaceDetailA(live, &interfaceData, detail, sizeof buffer, nullptr, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(invalidUserBuffer, GetLastError());
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // The same buffer and arguments succeed once cbSize is right.
    EXPECT_TRUE(p.SetupDiGetDeviceInterfaceDetailA(live, &interfaceData, detail, sizeof buffer, nullptr, nullptr));
#if defined(_WIN32) && !defined(_WIN64)
    // The 32-bit layouts: 28 is a 4-byte size, a 16-byte GUID, 4 bytes of flags and a 4-byte
    // pointer-sized field, and 5 is a 4-byte size and one character without padding.
    EXPECT_EQ(28u, sizeof(SP_DEVICE_INTERFACE_DATA));
    EXPECT_EQ(28u, sizeof(SP_DEVINFO_DATA));
    EXPECT_EQ(5u, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
#endif
}

// Valid records are obtained first, so that each case fails for the one reason it names.
TEST(Enumeration, FailuresReportTheSystemsErrors) {
    tavixsim_reset();
    tavixsim_attach("A1");
    const Procedures& p = procs();
    Set set;
    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof interfaceData;
    ASSERT_TRUE(p.SetupDiEnumDeviceInterfaces(set.handle, nullptr, &instrumentClass(), 0, &interfaceData));
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    ASSERT_TRUE(p.SetupDiEnumDeviceInfo(set.handle, 0, &info));
    char buffer[512];
    SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // Created and destroyed before the table runs, which leaves a handle value that no longer
    // names a set.
    HDEVINFO stale = p.SetupDiGetClassDevsA(&instrumentClass(), nullptr, nullptr, instrumentFlags);
    ASSERT_TRUE(p.SetupDiDestroyDeviceInfoList(stale));
    const HDEVINFO live = set.handle;

    const struct {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"interface past the end",
         [&] { return p.SetupDiEnumDeviceInterfaces(live, nullptr, &instrumentClass(), 1, &interfaceData); },
         ERROR_NO_MORE_ITEMS},
        {"device element past the end", [&] { return p.SetupDiEnumDeviceInfo(live, 1, &info); }, ERROR_NO_MORE_ITEMS},
        {"set already destroyed",
         [&] { return p.SetupDiEnumDeviceInterfaces(stale, nullptr, &instrumentClass(), 0, &interfaceData); },
         ERROR_INVALID_HANDLE},
        {"destroyed twice", [&] { return p.SetupDiDestroyDeviceInfoList(stale); }, ERROR_INVALID_HANDLE},
        {"property buffer too small",
         [&] {
             // Eight bytes cannot hold even the first hardware ID, and this time a buffer is
             // given, unlike in the size query of walk().
             BYTE ids[8];
             return p.SetupDiGetDeviceRegistryPropertyA(live, &info, SPDRP_HARDWAREID, nullptr, ids, sizeof ids,
                                                        nullptr);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"detail buffer too small",
         [&] { return p.SetupDiGetDeviceInterfaceDetailA(live, &interfaceData, detail, 8, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so an error left by the previous one cannot pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(c.error, GetLastError());
    }

    // Sets the bus cannot make fail as the system fails them.
    const GUID other = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    // One mask lacks DIGCF_DEVICEINTERFACE and the other carries an extra bit. Only a nonzero
    // error is required here, not a particular one.
    for (DWORD flags : {static_cast<DWORD>(DIGCF_PRESENT), static_cast<DWORD>(DIGCF_DEVICEINTERFACE | 0x4)}) {
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, p.SetupDiGetClassDevsA(&instrumentClass(), nullptr, nullptr, flags));
        EXPECT_NE(0u, GetLastError());
    }
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, p.SetupDiGetClassDevsA(nullptr, nullptr, nullptr, instrumentFlags));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Another interface class holds none of the instruments.
    Set otherClass(instrumentFlags, &other);
    // An unmatched class is no failure when the set is created; it gives a valid set without
    // entries.
    ASSERT_NE(INVALID_HANDLE_VALUE, otherClass.handle);
    EXPECT_FALSE(p.SetupDiEnumDeviceInterfaces(otherClass.handle, nullptr, &other, 0, &interfaceData));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
}

// Sets taken before an unplug, after it and after the replug are compared while all of them are
// open.
TEST(Enumeration, SetIsASnapshotAndUnplugLeavesTheNextOne) {
    tavixsim_reset();
    tavixsim_attach("A1");
    const int b = tavixsim_attach("B22");
    // Sets are counted from this baseline, so the test does not depend on others being closed. The
    // inner block makes every destructor run before the final comparison.
    const int baseline = tavixsim_open_set_count();
    {
        Set before;
        EXPECT_EQ(baseline + 1, tavixsim_open_set_count());
        ASSERT_EQ(0, tavixsim_unplug(b));
        EXPECT_EQ(1, tavixsim_count());
        // The set was created before the unplug, so it lists both devices although the bus now
        // counts one.
        EXPECT_EQ(2u, walk(before.handle).size()) << "a set keeps what it saw";
        Set after;
        std::vector<Found> present = walk(after.handle);
        ASSERT_EQ(1u, present.size());
        EXPECT_EQ("A1", serialOf(present[0].path));
        Set everything(DIGCF_DEVICEINTERFACE);
        EXPECT_EQ(2u, walk(everything.handle).size()) << "without DIGCF_PRESENT the absent one is listed too";
        ASSERT_EQ(0, tavixsim_replug(b));
        Set replugged;
        std::vector<Found> again = walk(replugged.handle);
        ASSERT_EQ(2u, again.size());
        // Replugging brings the device back under the same id, with the same path and in its old
        // place after A1.
        EXPECT_EQ(devicePath(b), again[1].path);
    }
    EXPECT_EQ(baseline, tavixsim_open_set_count());
}

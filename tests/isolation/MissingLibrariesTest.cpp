// The system-library wrappers on a machine that lacks the libraries: this
// program runs from a folder where winusb.dll and setupapi.dll cannot be
// found (and, under Wine, with the built-in ones switched off).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "system/SetupApiLibrary.h"
#include "system/User32Library.h"
#include "system/WinusbLibrary.h"

using TAVIXSystem::LibraryCalls;
using TAVIXSystem::SetupApiLibrary;
using TAVIXSystem::User32Library;
using TAVIXSystem::WinusbLibrary;

namespace {

// Output arguments, prefilled with a pattern that a wrapper must not touch.
struct Outputs {
    unsigned char bytes[64];
    void* interfaceHandle;
    unsigned long count;
    WINUSB_PIPE_INFORMATION pipe;
    SP_DEVINFO_DATA deviceInfo;
    SP_DEVICE_INTERFACE_DATA interfaceData;
    unsigned long dataType;
    unsigned long required;
};

Outputs pattern() {
    Outputs outputs;
    std::memset(&outputs, 0x5A, sizeof(outputs));
    return outputs;
}

struct Call {
    const char* name;
    std::function<LibraryCalls::LibraryCallResult(Outputs&)> run;
};

void expectNotLoadedAndUntouched(const std::vector<Call>& calls) {
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        Outputs outputs = pattern();
        Outputs before;
        std::memcpy(&before, &outputs, sizeof(outputs));
        EXPECT_EQ(call.run(outputs), LibraryCalls::LibraryNotLoaded);
        EXPECT_EQ(std::memcmp(&outputs, &before, sizeof(outputs)), 0) << "an output was written";
    }
}

} // namespace

TEST(MissingLibrariesTest, EveryWinusbMethodReportsTheMissingLibraryAndWritesNothing) {
    WinusbLibrary winusb;
    void* device = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1234));
    const std::vector<Call> calls = {
        {"Initialize", [&](Outputs& o) { return winusb.LWinUsb_Initialize(device, &o.interfaceHandle); }},
        {"Free", [&](Outputs&) { return winusb.LWinUsb_Free(device); }},
        {"SetPipePolicy",
         [&](Outputs& o) { return winusb.LWinUsb_SetPipePolicy(device, 0x81, PIPE_TRANSFER_TIMEOUT, 4, o.bytes); }},
        {"ResetPipe", [&](Outputs&) { return winusb.LWinUsb_ResetPipe(device, 0x01); }},
        {"WritePipe",
         [&](Outputs& o) { return winusb.LWinUsb_WritePipe(device, 0x01, o.bytes, 64, &o.count, nullptr); }},
        {"ReadPipe", [&](Outputs& o) { return winusb.LWinUsb_ReadPipe(device, 0x81, o.bytes, 64, &o.count, nullptr); }},
        {"QueryPipe", [&](Outputs& o) { return winusb.LWinUsb_QueryPipe(device, 0, 0, &o.pipe); }},
        {"QueryDeviceInformation",
         [&](Outputs& o) { return winusb.LWinUsb_QueryDeviceInformation(device, 1, &o.count, o.bytes); }},
        {"AbortPipe", [&](Outputs&) { return winusb.LWinUsb_AbortPipe(device, 0x82); }},
    };
    expectNotLoadedAndUntouched(calls);
}

TEST(MissingLibrariesTest, SetupApiWithoutTheLibrary) {
    SetupApiLibrary setupApi;
    // Nothing held: closing succeeds at once, without looking anything up
    // (a lookup would have reported the missing library).
    EXPECT_EQ(setupApi.LSetupDiDestroyDeviceInfoList(), LibraryCalls::CallOk);
    EXPECT_EQ(setupApi.deviceInfoSet, nullptr);

    GUID guid;
    std::memset(&guid, 0, sizeof(guid));
    const std::vector<Call> calls = {
        {"GetClassDevs",
         [&](Outputs&) {
             return setupApi.LSetupDiGetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
         }},
        {"EnumDeviceInterfaces",
         [&](Outputs& o) { return setupApi.LSetupDiEnumDeviceInterfaces(nullptr, &guid, 0, &o.interfaceData); }},
        {"EnumDeviceInfo", [&](Outputs& o) { return setupApi.LSetupDiEnumDeviceInfo(0, &o.deviceInfo); }},
        {"GetDeviceRegistryProperty",
         [&](Outputs& o) {
             return setupApi.LSetupDiGetDeviceRegistryProperty(&o.deviceInfo, SPDRP_HARDWAREID, &o.dataType, o.bytes,
                                                               sizeof(o.bytes), &o.required);
         }},
        {"GetDeviceInterfaceDetail",
         [&](Outputs& o) {
             return setupApi.LSetupDiGetDeviceInterfaceDetail(
                 &o.interfaceData, reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(o.bytes), sizeof(o.bytes),
                 &o.required, &o.deviceInfo);
         }},
    };
    expectNotLoadedAndUntouched(calls);
    EXPECT_EQ(setupApi.deviceInfoSet, nullptr);
}

// user32.dll is part of every Windows process; only elsewhere can it be absent.
#if !defined(_WIN32)
TEST(MissingLibrariesTest, NotificationRegistrationWithoutUser32LeavesTheHandle) {
    User32Library user32;
    HDEVNOTIFY handle = reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(0x77));
    int window = 0;
    EXPECT_EQ(user32.LRegisterDeviceNotification(handle, &window, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE),
              LibraryCalls::LibraryNotLoaded);
    EXPECT_EQ(handle, reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(0x77)));
    EXPECT_EQ(user32.LUnregisterDeviceNotification(handle), LibraryCalls::LibraryNotLoaded);
}
#endif

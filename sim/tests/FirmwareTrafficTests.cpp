// The bus carrying the firmware model's traffic: requests reach the model,
// its answers come back on IN 0x81, what it sends on its own on IN 0x82.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Instrument.h"
#include "support/BootloaderFrames.h"

using namespace simtest;

namespace {

// The content of the valid frame that the answers' tunnel packets carry;
// empty when there is none.
Bytes frameContent(const std::vector<Bytes>& answers) {
    Bytes stream, content;
    if (!tavixtest::untunnel(answers, stream) || !tavixtest::frameContent(stream, content)) return Bytes();
    return content;
}

} // namespace

TEST(FirmwareTraffic, VersionRequestIsAnsweredByFourTextPackets) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    ASSERT_EQ(0, tavixsim_set_version_text(instrument.id, 2, "2.0.7"));
    std::vector<Bytes> answers = instrument.ask(packet({0xA5, 0x00}));
    ASSERT_EQ(4u, answers.size());
    std::set<int> indices;
    for (const Bytes& answer : answers) {
        ASSERT_EQ(64u, answer.size());
        EXPECT_EQ(0xA5, answer[0]);
        EXPECT_EQ(0x00, answer[1]);
        indices.insert(answer[2]);
        if (answer[2] == 2) {
            EXPECT_EQ("2.0.7", std::string(reinterpret_cast<const char*>(&answer[3])));
        }
    }
    EXPECT_EQ((std::set<int>{0, 1, 2, 3}), indices);
    EXPECT_EQ(1, tavixsim_writes(instrument.id));
}

TEST(FirmwareTraffic, BootloaderFrameIsAnsweredWithAValidFrame) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    ASSERT_EQ(0, tavixsim_set_mode(instrument.id, 1));
    ASSERT_EQ(1, tavixsim_get_mode(instrument.id));
    ASSERT_EQ(0, tavixsim_set_bootloader_version(instrument.id, 3, 7));
    // Read version: command byte 0x01 in one frame.
    const tavixtest::Packet request = tavixtest::tunnel(tavixtest::bootloaderFrame({0x01})).at(0);
    std::vector<Bytes> answers = instrument.ask(Bytes(request.begin(), request.end()));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ((Bytes{0x01, 3, 7}), frameContent(answers));
}

TEST(FirmwareTraffic, EventPipeCarriesTheMeasurementStreamAndFloods) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    ASSERT_EQ(0, tavixsim_set_stream_rate(instrument.id, 200));
    Outcome streamed = instrument.read(0x82); // the next one is due within 5 ms
    ASSERT_TRUE(streamed.ok) << streamed.error;
    ASSERT_EQ(64u, streamed.data.size());
    EXPECT_EQ(0xA5, streamed.data[0]);
    EXPECT_EQ(0x00, streamed.data[1]);

    ASSERT_EQ(0, tavixsim_set_stream_rate(instrument.id, 0));
    instrument.drain(0x82);
    ASSERT_EQ(0, tavixsim_flood_measurements(instrument.id, 5));
    std::vector<Bytes> flood = instrument.drain(0x82);
    ASSERT_EQ(5u, flood.size());
    for (const Bytes& measurement : flood) {
        EXPECT_EQ(0xA5, measurement[0]);
        EXPECT_EQ(0x00, measurement[1]);
    }
}

TEST(FirmwareTraffic, ForeignDeviceSwallowsRequestsAndAnswersOnlyScripts) {
    tavixsim_reset();
    const int id = tavixsim_attach_foreign("F1", "USB\\VID_1234&PID_0001");
    HANDLE file = openPath(devicePath(id));
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(procs().WinUsb_Initialize(file, &usb));
    ULONG timeout = 20, transferred = 0;
    ASSERT_TRUE(procs().WinUsb_SetPipePolicy(usb, 0x81, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout));
    Bytes request = packet({0xA5, 0x00});
    Bytes answer(64, 0);
    EXPECT_TRUE(procs().WinUsb_WritePipe(usb, 0x01, request.data(), 64, &transferred, nullptr));
    EXPECT_FALSE(procs().WinUsb_ReadPipe(usb, 0x81, answer.data(), 64, &transferred, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());
    Bytes scripted = packet({0x12, 0x34});
    ASSERT_EQ(0, tavixsim_script_answer(id, scripted.data(), 1, 0));
    EXPECT_TRUE(procs().WinUsb_WritePipe(usb, 0x01, request.data(), 64, &transferred, nullptr));
    EXPECT_TRUE(procs().WinUsb_ReadPipe(usb, 0x81, answer.data(), 64, &transferred, nullptr));
    EXPECT_EQ(scripted, answer);
    EXPECT_EQ(-1, tavixsim_set_version_text(id, 2, "1.0.0")) << "a foreign device has no firmware";
    procs().WinUsb_Free(usb);
    closePath(file);
}

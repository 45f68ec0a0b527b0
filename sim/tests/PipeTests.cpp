// WinUSB of the simulated bus: interfaces, pipe policies, transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Instrument.h"

using namespace simtest;

namespace {

// Runs `action` until `finished` holds, for at most a few seconds; true when
// it held. For waking a thread that may not have started waiting yet.
bool repeatUntil(const std::function<void()>& action, const std::function<bool()>& finished) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!finished()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        action();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes pattern(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

} // namespace

TEST(Interfaces, InitializeRecognisesTheOpenedDevicePath) {
    Instrument a("A1");
    Instrument b("B22", false);
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(a.write(0x02, packet({0xA5, 0x01})).ok);
    ASSERT_TRUE(b.write(0x02, packet({0xA5, 0x02})).ok);
    for (Instrument* instrument : {&a, &b}) {
        std::vector<TavixSimLogEntry> writes = instrument->log(TAVIXSIM_LOG_WRITE);
        ASSERT_EQ(1u, writes.size());
        EXPECT_EQ(instrument == &a ? 0x01 : 0x02, writes[0].data[1]);
        EXPECT_EQ(1u, instrument->log(TAVIXSIM_LOG_INIT).size());
    }

    // The instrument is open by one interface at a time, as a WinUSB device
    // is: a second initialisation is refused while the first is held, and
    // succeeds once it is freed.
    const int before = tavixsim_open_interface_count();
    HANDLE again = openPath(devicePath(a.id));
    WINUSB_INTERFACE_HANDLE second = nullptr;
    SetLastError(0);
    EXPECT_FALSE(procs().WinUsb_Initialize(again, &second));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(before, tavixsim_open_interface_count());
    ASSERT_TRUE(procs().WinUsb_Free(a.usb));
    ASSERT_TRUE(procs().WinUsb_Initialize(again, &second));
    a.usb = second;
    EXPECT_EQ(before, tavixsim_open_interface_count());
    SetLastError(0);
    EXPECT_TRUE(procs().WinUsb_Free(second));
    a.usb = nullptr;
    EXPECT_FALSE(procs().WinUsb_Free(second));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(before - 1, tavixsim_open_interface_count());
    EXPECT_EQ(2u, a.log(TAVIXSIM_LOG_INIT).size());
    EXPECT_EQ(2u, a.log(TAVIXSIM_LOG_FREE).size());
    closePath(again);
}

TEST(Interfaces, InitializeRefusesWhatIsNoInstrument) {
    tavixsim_reset();
    const int id = tavixsim_attach("A1");
    HANDLE stale = openPath(devicePath(id));
    ASSERT_NE(INVALID_HANDLE_VALUE, stale);
    tavixsim_reset(); // the file now belongs to no device on the bus
    tavixsim_attach("A1");
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    const struct {
        const char* what;
        HANDLE file;
        WINUSB_INTERFACE_HANDLE* out;
        DWORD error;
    } cases[] = {
        {"file of a detached device", stale, &usb, ERROR_INVALID_HANDLE},
        {"invalid handle", INVALID_HANDLE_VALUE, &usb, ERROR_INVALID_HANDLE},
        {"no place for the interface", stale, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(procs().WinUsb_Initialize(c.file, c.out));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(nullptr, usb);
    closePath(stale);
}

TEST(Interfaces, PipePoliciesAreCheckedKeptAndLogged) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    tavixsim_log_clear(instrument.id);
    const struct {
        UCHAR pipe;
        ULONG policy;
        ULONG length;
        ULONG value;
        DWORD error;
    } cases[] = {
        {0x01, PIPE_TRANSFER_TIMEOUT, 4, 1000, 0},
        {0x82, PIPE_TRANSFER_TIMEOUT, 4, 30000, 0},
        {0x02, AUTO_CLEAR_STALL, 1, 1, 0},
        {0x81, RAW_IO, 1, 1, 0},
        {0x01, RAW_IO, 1, 1, ERROR_INVALID_PARAMETER},                 // raw I/O is for IN pipes
        {0x81, PIPE_TRANSFER_TIMEOUT, 1, 5, ERROR_INVALID_PARAMETER},  // a time-out is a ULONG
        {0x81, AUTO_CLEAR_STALL, 4, 1, ERROR_INVALID_PARAMETER},       // a flag is one byte
        {0x03, AUTO_CLEAR_STALL, 1, 1, ERROR_INVALID_PARAMETER},       // no such pipe
        {0x81, MAXIMUM_TRANSFER_SIZE, 4, 64, ERROR_INVALID_PARAMETER}, // can only be read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pipe " << int(c.pipe) << " policy " << c.policy);
        ULONG value = c.value;
        SetLastError(0);
        BOOL ok = procs().WinUsb_SetPipePolicy(instrument.usb, c.pipe, c.policy, c.length, &value);
        DWORD error = GetLastError();
        EXPECT_EQ(c.error == 0, ok != FALSE);
        if (c.error != 0) {
            EXPECT_EQ(c.error, error);
        }
        if (ok) {
            ULONG read = 0, length = sizeof read;
            ASSERT_TRUE(procs().WinUsb_GetPipePolicy(instrument.usb, c.pipe, c.policy, &length, &read));
            EXPECT_EQ(c.length, length);
            EXPECT_EQ(c.length == 1 ? (c.value & 0xFF) : c.value, read);
        }
    }
    std::vector<TavixSimLogEntry> logged = instrument.log(TAVIXSIM_LOG_POLICY);
    ASSERT_EQ(sizeof cases / sizeof cases[0], logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(cases[i].pipe, logged[i].pipe);
        EXPECT_EQ(cases[i].policy, logged[i].policy);
        EXPECT_EQ(static_cast<int>(cases[i].length), logged[i].length);
    }
    EXPECT_EQ(1000u, logged[0].value);
    EXPECT_EQ(1u, logged[2].value);

    EXPECT_TRUE(procs().WinUsb_ResetPipe(instrument.usb, 0x81));
    EXPECT_TRUE(procs().WinUsb_AbortPipe(instrument.usb, 0x82));
    std::vector<TavixSimLogEntry> reset = instrument.log(TAVIXSIM_LOG_RESET);
    std::vector<TavixSimLogEntry> abort = instrument.log(TAVIXSIM_LOG_ABORT);
    ASSERT_EQ(1u, reset.size());
    ASSERT_EQ(1u, abort.size());
    EXPECT_EQ(0x81, reset[0].pipe);
    EXPECT_EQ(0x82, abort[0].pipe);

    WINUSB_PIPE_INFORMATION info;
    const UCHAR pipes[] = {0x01, 0x81, 0x02, 0x82};
    for (UCHAR index = 0; index < 4; ++index) {
        ASSERT_TRUE(procs().WinUsb_QueryPipe(instrument.usb, 0, index, &info));
        EXPECT_EQ(UsbdPipeTypeBulk, info.PipeType);
        EXPECT_EQ(pipes[index], info.PipeId);
        EXPECT_EQ(64, info.MaximumPacketSize);
    }
    EXPECT_FALSE(procs().WinUsb_QueryPipe(instrument.usb, 0, 4, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
}

TEST(Transfers, WritesArriveAsPacketsOfAtMost64BytesAndAreLoggedExactly) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    for (size_t length : {0u, 1u, 64u, 65u, 130u}) {
        SCOPED_TRACE(length);
        tavixsim_log_clear(instrument.id);
        tavixsim_script_answer(instrument.id, nullptr, 0, 0); // keep 0x81 quiet: no answer
        tavixsim_script_answer(instrument.id, nullptr, 0, 0);
        tavixsim_script_answer(instrument.id, nullptr, 0, 0);
        const Bytes data = pattern(length, static_cast<uint8_t>(length));
        Outcome outcome = instrument.write(0x01, data);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(length, outcome.transferred);
        std::vector<TavixSimLogEntry> writes = instrument.log(TAVIXSIM_LOG_WRITE);
        const size_t packets = length == 0 ? 1 : (length + 63) / 64;
        ASSERT_EQ(packets, writes.size());
        EXPECT_EQ(static_cast<int>(packets), tavixsim_writes(instrument.id));
        for (size_t k = 0; k < packets; ++k) {
            const size_t n = std::min<size_t>(64, length - 64 * k);
            EXPECT_EQ(0x01, writes[k].pipe);
            EXPECT_EQ(static_cast<int>(n), writes[k].length);
            EXPECT_EQ(Bytes(data.begin() + 64 * k, data.begin() + 64 * k + n),
                      Bytes(writes[k].data, writes[k].data + n));
            EXPECT_EQ(Bytes(64 - n, 0), Bytes(writes[k].data + n, writes[k].data + 64));
        }
        tavixsim_clear_script(instrument.id);
    }
    // Nothing may be written to an IN pipe or read from an OUT pipe.
    SetLastError(0);
    EXPECT_FALSE(instrument.write(0x81, packet({0xA5})).ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    Outcome wrongWay = instrument.read(0x01);
    EXPECT_FALSE(wrongWay.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), wrongWay.error);
}

TEST(Transfers, EachReadDeliversOneQueuedTransferUpToTheBufferLength) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    for (UCHAR pipe : {UCHAR(0x81), UCHAR(0x82)}) {
        SCOPED_TRACE(int(pipe));
        tavixsim_log_clear(instrument.id);
        const size_t lengths[] = {10, 0, 64, 64};
        for (size_t length : lengths) {
            Bytes data = pattern(length, static_cast<uint8_t>(0x40 + length));
            ASSERT_EQ(0, tavixsim_inject(instrument.id, pipe, data.data(), static_cast<int>(length)));
        }
        for (size_t i = 0; i < 3; ++i) {
            Outcome outcome = instrument.read(pipe);
            ASSERT_TRUE(outcome.ok) << outcome.error;
            EXPECT_EQ(pattern(lengths[i], static_cast<uint8_t>(0x40 + lengths[i])), outcome.data);
        }
        Outcome shortBuffer = instrument.read(pipe, 8); // the rest of that transfer is lost
        ASSERT_TRUE(shortBuffer.ok);
        EXPECT_EQ(pattern(8, 0x80), shortBuffer.data);

        std::vector<TavixSimLogEntry> reads = instrument.log(TAVIXSIM_LOG_READ);
        ASSERT_EQ(4u, reads.size());
        EXPECT_EQ(10, reads[0].length);
        EXPECT_EQ(0, reads[1].length);
        EXPECT_EQ(64, reads[2].length);
        EXPECT_EQ(8, reads[3].length);
        EXPECT_EQ(pipe, reads[0].pipe);
        EXPECT_EQ(pattern(10, 0x4A), Bytes(reads[0].data, reads[0].data + 10));
    }
}

TEST(Transfers, AReadWithNothingQueuedEndsAtThePipeTimeOut) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    for (UCHAR pipe : {UCHAR(0x81), UCHAR(0x82)}) {
        SCOPED_TRACE(int(pipe));
        ASSERT_TRUE(instrument.setTimeout(pipe, 30).ok);
        Outcome outcome = instrument.read(pipe);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), outcome.error);
        EXPECT_EQ(0u, outcome.transferred);
    }
}

TEST(Transfers, ABlockedReadEndsAtOnceOnAbortUnplugAndFree) {
    const struct {
        const char* what;
        std::function<void(Instrument&)> wake;
        DWORD error;
        DWORD ifNotYetWaiting; // the error of a read that starts after the wake-up
    } cases[] = {
        {"abort", [](Instrument& i) { procs().WinUsb_AbortPipe(i.usb, 0x81); }, ERROR_OPERATION_ABORTED,
         ERROR_OPERATION_ABORTED},
        {"unplug", [](Instrument& i) { tavixsim_unplug(i.id); }, ERROR_DEVICE_NOT_CONNECTED,
         ERROR_DEVICE_NOT_CONNECTED},
        {"free", [](Instrument& i) { procs().WinUsb_Free(i.usb); }, ERROR_OPERATION_ABORTED, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instrument instrument;
        ASSERT_TRUE(instrument.ready());
        ASSERT_TRUE(instrument.setTimeout(0x81, 20000).ok); // far beyond the wait below
        std::atomic<bool> done(false);
        Outcome outcome;
        std::thread reader([&] {
            outcome = instrument.read(0x81);
            done = true;
        });
        bool woke = repeatUntil([&] { c.wake(instrument); }, [&] { return done.load(); });
        if (!woke) tavixsim_unplug(instrument.id); // let the thread end before the test fails
        reader.join();
        EXPECT_TRUE(woke);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.error == c.error || outcome.error == c.ifNotYetWaiting) << outcome.error;
    }
}

TEST(Transfers, UnpluggedInstrumentFailsTrafficAndComesBackForANewOpen) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    const std::string path = devicePath(instrument.id);
    ASSERT_EQ(0, tavixsim_unplug(instrument.id));
    EXPECT_EQ(0, tavixsim_count());

    Outcome write = instrument.write(0x01, packet({0xA5, 0x00}));
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), write.error);
    Outcome read = instrument.read(0x82);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), read.error);
    EXPECT_FALSE(procs().WinUsb_ResetPipe(instrument.usb, 0x01));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());

    // Connecting by path fails while it is away: the path does not open, or
    // (where the system keeps a file that is still open) WinUSB refuses it.
    HANDLE file = openPath(path);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (file != INVALID_HANDLE_VALUE) {
        EXPECT_FALSE(procs().WinUsb_Initialize(file, &usb));
        EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
        closePath(file);
    }

    ASSERT_EQ(0, tavixsim_replug(instrument.id));
    EXPECT_EQ(path, devicePath(instrument.id));
    EXPECT_FALSE(instrument.write(0x01, packet({0xA5, 0x00})).ok) << "an interface of the old plug-in stays dead";
    file = openPath(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    ASSERT_TRUE(procs().WinUsb_Initialize(file, &usb));
    UCHAR request[64] = {0xA5};
    ULONG transferred = 0;
    EXPECT_TRUE(procs().WinUsb_WritePipe(usb, 0x02, request, sizeof request, &transferred, nullptr));
    EXPECT_TRUE(procs().WinUsb_Free(usb));
    closePath(file);
}

TEST(Transfers, AnAnswerBecomesReadableOnlyAfterTheLatency) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    ASSERT_EQ(0, tavixsim_set_latency_us(instrument.id, 40000));
    Bytes answer = packet({0xA5, 0xEC});
    tavixsim_script_answer(instrument.id, answer.data(), 1, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(instrument.write(0x01, packet({0xA5, 0x09})).ok);
    Outcome outcome = instrument.read(0x81);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(answer, outcome.data);
    EXPECT_GE(waited, std::chrono::milliseconds(40));
}

TEST(Transfers, PipesCarryTrafficFromSeveralThreadsAtOnce) {
    Instrument instrument;
    ASSERT_TRUE(instrument.ready());
    const int rounds = 200;
    std::atomic<int> events(0);
    std::thread eventReader([&] {
        for (int i = 0; i < rounds; ++i) {
            Outcome outcome = instrument.read(0x82);
            if (!outcome.ok || outcome.data.size() != 2 || outcome.data[1] != static_cast<uint8_t>(i)) break;
            ++events;
        }
    });
    std::atomic<int> answers(0);
    std::thread commander([&] {
        for (int i = 0; i < rounds; ++i) {
            Bytes answer = packet({0xA5, static_cast<uint8_t>(i)});
            tavixsim_script_answer(instrument.id, answer.data(), 1, 0);
            if (!instrument.write(0x01, packet({0xA5, 0x0E})).ok) break;
            Outcome outcome = instrument.read(0x81);
            if (!outcome.ok || outcome.data != answer) break;
            ++answers;
        }
    });
    for (int i = 0; i < rounds; ++i) {
        const unsigned char event[2] = {0xA5, static_cast<unsigned char>(i)};
        tavixsim_inject(instrument.id, 0x82, event, 2);
    }
    commander.join();
    eventReader.join();
    EXPECT_EQ(rounds, answers.load());
    EXPECT_EQ(rounds, events.load());
}

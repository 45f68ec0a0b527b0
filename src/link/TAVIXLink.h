// TAVIXLink: everything about one link between the host and one instrument.
// Its members are defined in one file per concern (Link.cpp, Discovery.cpp,
// Selection.cpp, Connection.cpp, PipeIo.cpp, Codecs.cpp, Exchange.cpp,
// Readers.cpp, EventDecoding.cpp, Queues.cpp, Calibrator.cpp, Calibration.cpp,
// Settings.cpp, SystemInfo.cpp, BootloaderFraming.cpp, Bootloader.cpp).
//
// Public are the operations the exports call, the codecs and the bootloader
// framing, the exchange operations the command families share and the drop
// counts the trace reports; the link's own steps and state (also what the
// readers, the queues and the exchange share) are private, reached by the
// exchange engine (CommandExchange) and by the tests' access class as its two
// friends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "TAVIXConnect.h"
#include "link/Diagnostics.h"
#include "link/OwedAnswers.h"
#include "os/Os.h"
#include "system/SetupApiLibrary.h"
#include "system/User32Library.h"
#include "system/WinusbLibrary.h"

namespace TAVIXSystem {

class CommandExchange;
template <typename Record> class RecordQueue;

struct TAVIXFirmwareVersion {
    int32_t major;
    int32_t minor;
    int32_t revision;
};

// The firmware version as connect writes it and every gated command reads
// it. Commands read it while a reconnect may write it, so a reader must never
// see half of one version and half of another: the three parts are
// published under a sequence count that a reader checks (written only under
// the link's management lock, so there is one writer at a time).
class FirmwareVersionCell {
public:
    FirmwareVersionCell() : sequence(0), major(0), minor(0), revision(0) {}
    void store(TAVIXFirmwareVersion version);
    TAVIXFirmwareVersion load() const;

private:
    std::atomic<uint32_t> sequence;
    std::atomic<int32_t> major;
    std::atomic<int32_t> minor;
    std::atomic<int32_t> revision;
};

// One output of a query whose reply layout the protocol's description gives:
// the wire type and place of the value, what divides it (with a scale other
// than 1 the output is a double) and where it goes (null: skipped).
struct DescribedOutput {
    enum Type : unsigned char { u8, u16, u32, u64, i16, i32, boolean };
    Type type;
    int offset;
    int scale;
    void* out;
};

class TAVIXLink {
public:
    // One packet as read from IN pipe 0x81, zero-padded to 64 bytes, with
    // the number of bytes the transfer really carried.
    struct DataPacket {
        unsigned char bytes[64];
        int length;
    };

    TAVIXLink();
    ~TAVIXLink();
    TAVIXLink(const TAVIXLink&) = delete;
    TAVIXLink& operator=(const TAVIXLink&) = delete;

    bool isConnected() const;
    bool test() const;
    // Whether `handle` is the address of a link that exists now (constructed
    // and not yet destroyed). Reads nothing at that address. A link that
    // could not enter the registry (the process holds as many as it can) is
    // not live.
    static bool isLiveLink(const void* handle);

    // ---- Entry frame, library version, last error text (Link.cpp) ----
    void getLastErrStr(char* text, int length);
    static void getLibraryVersion(int* major, int* minor, int* build, int* revision);

    // ---- System-library results (Link.cpp) ----
    static TAVIXError libraryResultToTAVIXError(LibraryCalls::LibraryCallResult result, TAVIXError errNotLoaded,
                                                TAVIXError errProcMissing, TAVIXError errCallFailed);

    // ---- Discovery (Discovery.cpp) ----
    static void toUpper(char* text);
    static bool containsMyDeviceID(char* hardwareId);
    static char* getSerialFromPath(const char* path, char* output, int length);
    static int findDevices(char* output, int length);
    static int getNumAttachedDevices();

    // ---- Selection and notifications (Selection.cpp) ----
    TAVIXError registerForEvents(void* recipient);
    TAVIXError unregisterForEvents();
    void selectDevice(int index);
    void selectDevice(const char* serial);
    bool getSelectedSerial(char* output, int length);

    // ---- Connection (Connection.cpp) ----
    // Management calls (selection, connect, disconnect, registration) are
    // serialised by managementLock; commands and queue calls never take it.
    TAVIXError connect();
    TAVIXError connect(const char* path);
    TAVIXError disconnect();
    TAVIXError getVersion(char* text0, char* text1, char* text2, char* text3);
    TAVIXError isValidFunction(TAVIXFirmwareVersion required);
    // Whether a reader thread of an earlier connection could not be stopped
    // and still runs; such a link cannot be torn down safely.
    bool readersRunning() const;
    // Closes the handles of recorded readers that have ended meanwhile.
    void reapReaders();

    // ---- Pipe I/O and time-outs (PipeIo.cpp) ----
    // `received` (if given) is set to the bytes the transfer carried.
    TAVIXError read(int pipe, unsigned char* buffer, int length, int* received = nullptr);
    TAVIXError setWriteTimeouts(int milliseconds);
    TAVIXError setDataReadTimeout(int milliseconds);

    // ---- Codecs (Codecs.cpp) ----
    static void UINT16ToBytes(uint16_t value, unsigned char* buf, int pos);
    static void UINT32ToBytes(uint32_t value, unsigned char* buf, int pos);
    static void INT32ToBytes(int32_t value, unsigned char* buf, int pos);
    static void littleToBigEndian(unsigned char* dst, int dstSize, const unsigned char* src, int srcSize);
    static uint32_t roundToUINT32(double x);
    static uint16_t roundToUINT16(double x);
    static uint32_t doubleLenToUINT32Len(double length, TAVIXCalibratorUnit unit);
    static double UINT32LenToDoubleLen(uint32_t value, TAVIXCalibratorUnit unit);
    // Whether a value survives rounding half up into an unsigned field whose
    // largest value is `maximum` (finite, neither below 0 nor above it).
    static bool fitsUnsignedField(double value, double maximum);
    // The same for a calibrator length in the 32-bit wire form of `unit`.
    static bool lengthFitsWire(double length, TAVIXCalibratorUnit unit);
    static uint64_t bytesToUINT64(const unsigned char* buf, int pos);
    static uint16_t bytesToUINT16(const unsigned char* buf, int pos);
    static uint32_t bytesToUINT32(const unsigned char* buf, int pos);
    static int32_t bytesToINT32(const unsigned char* buf, int pos);
    static int16_t bytesToINT16(const unsigned char* buf, int pos);
    static int bigToLittleEndian(unsigned char* dst, int dstSize, const unsigned char* src, int srcSize);
    // Decimal text fields of the calibration commands ("%f", 16-byte field).
    static void doubleToText16(double value, unsigned char* buf, int pos);
    static double text16ToDouble(const unsigned char* buf, int pos);

    // ---- Request/response engine (Exchange.cpp) ----
    TAVIXError executeSimpleCommand(unsigned char command, unsigned char subCommand, unsigned char argument);
    TAVIXError executeSimpleCommand(const unsigned char* request);
    TAVIXError ecPacketToError(const unsigned char* packet);
    // `received` (if given) is set to the bytes the answer's transfer carried.
    TAVIXError executeSinglePacketRequest(const unsigned char* request, unsigned char* response,
                                          int* received = nullptr);
    TAVIXError executeSinglePacketRequest(unsigned char command, unsigned char subCommand, unsigned char argument,
                                          unsigned char* buffer);
    // The data-query checks shared by every command that expects data:
    // -31 for a bad sync byte, the decoded status of a status packet (-32
    // when it is 0), -32 when byte 1 is not `command`.
    TAVIXError checkDataResponse(const unsigned char* response, unsigned char command);
    // The same for a packet as received: a reply shorter than a whole packet
    // does not carry the bytes a data query reads, -32.
    TAVIXError checkDataResponse(const unsigned char* response, int received, unsigned char command);
    // The acknowledgement checks: -31, -32 unless byte 1 is 0xEC, else the
    // decoded status.
    TAVIXError checkAckResponse(const unsigned char* response);

    // ---- Event decoding (EventDecoding.cpp) ----
    static bool loadEvent(const unsigned char* packet, TAVIXLink* link);
    static void decodeMeasurement(const unsigned char* packet, TAVIXProbeMeasurement& measurement);
    void publishMeasurement(const TAVIXProbeMeasurement& measurement);
    void publishEvent(const TAVIXEvent& event);

    // ---- Queues (Queues.cpp) ----
    TAVIXError getLatestMeasurement(TAVIXProbeMeasurement* measurement);
    void setMaxProbeQueueLength(uint32_t length);
    TAVIXError dequeueMeasurement(TAVIXProbeMeasurement* measurement);
    int getProbeQueueSize();
    TAVIXError clearProbeQueue();
    void setMaxEventQueueLength(uint32_t length);
    TAVIXError dequeueEvent(TAVIXEvent* event);
    TAVIXError getLatestEvent(TAVIXEvent* event);
    int getEventQueueSize();
    TAVIXError clearEventQueue();
    static TAVIXError settingsEventUpdate(TAVIXEvent event, TAVIXSettings* settings,
                                          TAVIXPositionSettings* positions);
    static TAVIXError getEventProbeDetails(TAVIXEvent event, uint8_t* probe, char* serial, int serialLength,
                                           int32_t* value1, int32_t* value2, int32_t* value3);

    // ---- Calibrator motion and positions (Calibrator.cpp) ----
    TAVIXError abortMove();
    TAVIXError tuneCalibrator();
    TAVIXError moveToLength(double length, TAVIXCalibratorUnit unit);
    TAVIXError moveToStep(uint16_t step);
    TAVIXError moveToPosition(uint8_t position);
    TAVIXError moveToPosition(uint8_t position, uint8_t positionSet);
    TAVIXError getCalibratorBounds(double* out1, double* out2, double* out3, double* out4, double* out5,
                                   double* out6, uint16_t* out7);
    TAVIXError getSelectedPositionSet(uint8_t* positionSet);
    TAVIXError setSelectedPositionSet(uint8_t positionSet);
    TAVIXError getCalibratorPositions(TAVIXCalibratorUnit unit, uint8_t positionSet, double* out);
    TAVIXError getCalibratorPositionsSteps(uint8_t positionSet, uint16_t* out);
    TAVIXError setCalibratorPosition(uint8_t positionSet, uint8_t position, double value, TAVIXCalibratorUnit unit);
    TAVIXError setCalibratorPositionSteps(uint8_t positionSet, uint8_t position, uint16_t steps);
    TAVIXError getPositionSettings(TAVIXPositionSettings* settings);

    // ---- Calibration records (Calibration.cpp) ----
    TAVIXError abortCalibration();
    TAVIXError calibrationEnable();
    TAVIXError calibrationStartAutoCalibration(double value);
    TAVIXError calibrationSetBoreDiameter(double diameter);
    TAVIXError calibrationSetToFactoryPosCal();
    TAVIXError calibrationSetToFactoryBoreDia();
    TAVIXError calibrationSetToPastPosCal(uint8_t index);
    TAVIXError calibrationSetToPastBoreDia(uint8_t index);
    TAVIXError getCalibratorCalibration(int32_t* out1, double* out2, bool* out3, int16_t* out4, double* out5);
    TAVIXError getUserPositionCalibration(bool* out1, int32_t* out2, bool* out3, int16_t* out4, double* out5);
    TAVIXError getFactoryPositionCalibration(bool* out1, int32_t* out2, bool* out3, int16_t* out4, double* out5);
    TAVIXError getPastPositionCalibration(uint8_t index, bool* out1, int32_t* out2, bool* out3, int16_t* out4,
                                          double* out5);
    TAVIXError getPastPositionCalibrationCount(uint8_t* count);
    TAVIXError getUserBoreDiameter(bool* out1, bool* out2, double* out3);
    TAVIXError getFactoryBoreDiameter(bool* out1, bool* out2, double* out3);
    TAVIXError getPastBoreDiameter(uint8_t index, bool* out1, bool* out2, double* out3);
    TAVIXError getPastBoreDiameterCount(uint8_t* count);

    // ---- Preamp and settings (Settings.cpp) ----
    TAVIXError setGain(uint8_t probe, uint8_t gain);
    TAVIXError getGain(uint8_t probe, uint8_t* gain);
    TAVIXError setLFRolloff(uint8_t probe, uint8_t response);
    TAVIXError resetPreamp();
    TAVIXError resetDefaults();
    TAVIXError resetSingleSetting(TAVIXSettingValue setting);
    TAVIXError getSettings(TAVIXSettings* settings);

    // ---- System and probe information (SystemInfo.cpp) ----
    TAVIXError getPluginSerials(char* output, int length);
    TAVIXError getControllerSerial(char* output, int length);
    TAVIXError getSystemStatus(bool* out1, double* out2, double* out3, double* out4, int* out5, unsigned char* out6,
                               bool* out7, unsigned char* out8, unsigned char* out9);
    TAVIXError isSystemReady(bool* ready, unsigned char* detail);
    TAVIXError getCurrentTimeStamp(unsigned long long* timeStamp);
    TAVIXError getNumberOfProbes(unsigned char* count, bool* flag1, bool* flag2);
    // A data query of identifier and sub-command whose reply fields go to
    // `outputs` as described (the exports the description writes).
    TAVIXError describedQuery(unsigned char command, unsigned char sub, const DescribedOutput* outputs, int count);
    TAVIXError isProbePresent(unsigned char probe);
    TAVIXError getProbeSerial(unsigned char probe, char* output, int length);
    TAVIXError getProbeServiceDate(unsigned char probe, int* out1, int* out2, int* out3);
    TAVIXError setHeaterTemperature(unsigned char probe, double temperature);
    TAVIXError getHeaterTemperature(unsigned char probe, double* out1, double* out2);
    TAVIXError setProbeReadRate(unsigned int rate);
    TAVIXError reboot(unsigned char target);

    // ---- Bootloader framing (BootloaderFraming.cpp) ----
    static uint16_t CalculateCrc(const unsigned char* data, unsigned int length);
    static bool containsEndOfFrame(const unsigned char* data, unsigned int length);
    static int64_t findControlCharIndex(const unsigned char* data, unsigned int length, unsigned char control);
    static unsigned int GetTransmitFrame(const unsigned char* command, unsigned int length, unsigned char* buffer,
                                         unsigned int capacity);
    static TAVIXError GetReceiveFrame(const unsigned char* stream, unsigned int streamLength, unsigned char* content,
                                      unsigned int capacity, unsigned int* contentLength);

    // ---- Bootloader operations (Bootloader.cpp) ----
    TAVIXError btldrReadVersion(unsigned char* major, unsigned char* minor);
    TAVIXError btldrEraseFlash();
    TAVIXError btldrProgramFlash(const unsigned char* record, unsigned int length);
    TAVIXError btldrProgramFlashAscii(const char* text, unsigned int length);
    // Converts one Intel HEX text record to its binary form; the same checks
    // as btldrProgramFlashAscii. On 0, *record (array new) belongs to the caller.
    static TAVIXError hexTextToRecord(const char* text, unsigned int length, unsigned char** record,
                                      unsigned int& recordLength);
    TAVIXError btldrReadCrc(unsigned int value1, unsigned int value2, unsigned short* crc);
    TAVIXError btldrJumpToApplication();
    TAVIXError btldrCheckApplication(bool* flag1, bool* flag2, unsigned char* field1, unsigned char* field2);

    // ---- Drop counts (the trace reports them as they grow) ----
    // Records dropped by the bound of each queue since the link was opened.
    uint32_t droppedMeasurementCount() const { return droppedMeasurements.load(); }
    uint32_t droppedEventCount() const { return droppedEvents.load(); }
    // Packets of IN 0x81 dropped by the general-response queue's bound.
    uint32_t droppedResponseCount() const { return droppedResponses.load(); }

private:
    // The exchange engine runs the link's requests and keeps what they owe;
    // the tests reach the link's own state through their access class
    // (tests/support/TAVIXLinkTestAccess.h).
    friend class CommandExchange;
    friend class TAVIXLinkTestAccess;

    // Shared by the readers, the queues and the exchange.
    std::atomic<bool> connected;
    std::atomic<int32_t> dataReadTimeout;
    std::atomic<uint32_t> maxProbeQueueLength;
    std::atomic<uint32_t> maxEventQueueLength;

    void initialize();
    void enterRegistry();
    void leaveRegistry();
    // Thread-safe access to lastErrorText (Exchange.cpp writes, Link.cpp reads).
    void setLastErrorText(const char* text, int length);
    void clearLastErrorText();

    // ---- Discovery's steps (Discovery.cpp) ----
    static TAVIXError setupConnectedTAVIXClassDevs(SetupApiLibrary& setupApi);
    static LibraryCalls::LibraryCallResult destroyTAVIXClassDevs(SetupApiLibrary& setupApi);
    static TAVIXError setupDeviceInterface(SetupApiLibrary& setupApi, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                           unsigned long interfaceIndex);
    static TAVIXError countInterfaces(SetupApiLibrary& setupApi, int& count);
    static TAVIXError deviceInterfaceContainsMyDeviceID(SetupApiLibrary& setupApi, unsigned long index,
                                                        bool& match);
    static TAVIXError createInterfaceMap(SetupApiLibrary& setupApi, int*& map, int& count);
    static TAVIXError createDetailedInterface(SetupApiLibrary& setupApi, SP_DEVICE_INTERFACE_DETAIL_DATA_A*& detail,
                                              unsigned long interfaceIndex);
    static void closeDetailedInterface(SP_DEVICE_INTERFACE_DETAIL_DATA_A*& detail);
    static TAVIXError getInterfaceSerial(SetupApiLibrary& setupApi, unsigned long interfaceIndex, char* output,
                                         int length);

    // ---- Selection (Selection.cpp) ----
    TAVIXError getSelectedInterfaceStructure(SP_DEVICE_INTERFACE_DETAIL_DATA_A*& detail);

    // ---- Connection (Connection.cpp) ----
    TAVIXError connectPath(const char* path);
    TAVIXError disconnectLink();
    TAVIXError readFirmwareVersion(CommandExchange* held = nullptr);
    void takeOwedAnswersOf(const char* path);
    bool stopReader(os::Thread& thread, std::atomic<os::Semaphore>& holds, unsigned char pipeId, int32_t readTimeout,
                    bool canAbort);
    bool setDeviceHandle(const char* path);
    TAVIXError initializeCommunication();
    TAVIXError updateFirmwareVersion();

    // ---- Pipe I/O (PipeIo.cpp) ----
    TAVIXError write(int pipe, const unsigned char* data, int length, int& attempt);
    TAVIXError write(int pipe, const unsigned char* data, int length);
    bool tryGetWriteSemaphore(int pipe, unsigned long wait);
    void releaseWriteSemaphore(int pipe);
    TAVIXError setPipeTimeout(unsigned char pipeId);
    TAVIXError refreshTimeoutValues();
    TAVIXError setAutoClearStall(bool on);
    TAVIXError setAutoClearStall(unsigned char pipeId, bool on);
    TAVIXError setRawIo(bool on);
    TAVIXError setRawIo(unsigned char pipeId, bool on);
    TAVIXError resetPipe(unsigned char pipeId);
    bool tryGetReadSemaphore(int pipe, unsigned long wait);
    void releaseReadSemaphore(int pipe);
    TAVIXError abortPipe(unsigned char pipeId);

    // ---- Request/response engine (Exchange.cpp) ----
    TAVIXError clearGenQueue();
    // Waits for the next packet of the general-response queue; `received`
    // (if given) is set to the bytes its transfer carried.
    TAVIXError waitReadGenData(unsigned char* buffer, int length, int* received = nullptr);
    // The same with a wait of its own (milliseconds; waitForever waits for
    // ever) instead of the host's read time-out.
    TAVIXError waitReadGenDataFor(unsigned char* buffer, int length, int* received, unsigned long timeoutMs);

    // ---- Reader threads (Readers.cpp) ----
    static unsigned long TAVIX_THREAD_CALL ReadGenDataTask(void* link);
    static unsigned long TAVIX_THREAD_CALL ReadEventDataTask(void* link);
    // Queues one packet of IN 0x81 for the waiting command.
    static void queueResponse(TAVIXLink& link, const unsigned char* packet, int received);
    // The loop both readers share: one packet of `pipe` per turn, handed on.
    static unsigned long readerLoop(TAVIXLink& link, int pipe, std::atomic<int32_t>& errorCount,
                                    std::atomic<os::Semaphore>& holds,
                                    void (*handOn)(TAVIXLink&, const unsigned char*, int));

    // ---- The bounded record queues over the members below (RecordQueue.h) ----
    RecordQueue<TAVIXProbeMeasurement> measurementRecords();
    RecordQueue<TAVIXEvent> eventRecords();

    // ---- Bootloader framing (BootloaderFraming.cpp) ----
    TAVIXError waitReadBtldrData(unsigned char* buffer, unsigned int capacity, unsigned int* streamLength);
    static const uint16_t (&crc_table)[16];
    static void addTransmitFrameByte(unsigned char* buffer, unsigned int capacity, unsigned char byte, bool escape,
                                     unsigned int& position, unsigned int& count);
    TAVIXError executeBtldrCommand(const unsigned char* command, unsigned int length, unsigned char** answer,
                                   unsigned int& answerLength);

    // ---- Bootloader operations (Bootloader.cpp) ----
    TAVIXError runFramedCommand(const unsigned char* request, unsigned int length, unsigned int needed,
                                unsigned char* head);

    // ---- Constants ----
    // The marker words a live link carries (see test).
    static const unsigned int cookieWord0 = 0x54415658u; // "TAVX"
    static const unsigned int cookieWord1 = 0x4C494E4Bu; // "LINK"
    // No legitimate exchange has this many answer packets outstanding.
    static constexpr size_t maxGenQueueLength = 256;
    // The last device error text with its zero byte.
    static constexpr int lastErrorTextSize = 59;

    // ---- Members the readers, the queues and the exchange share ----
    os::Semaphore genDataSignal;
    os::Semaphore pipe1ReadSemaphore;
    os::Semaphore pipe2ReadSemaphore;
    os::Semaphore probeQueueLock;
    std::deque<TAVIXProbeMeasurement> probeQueue;
    TAVIXProbeMeasurement latestMeasurement;
    std::atomic<bool> measurementReceived;
    os::Semaphore eventQueueLock;
    std::deque<TAVIXEvent> eventQueue;
    TAVIXEvent latestEvent;
    std::atomic<bool> eventReceived;
    os::Semaphore genQueueLock;
    std::deque<DataPacket> genQueue;
    std::atomic<int32_t> genReadErrorCount;
    std::atomic<int32_t> eventReadErrorCount;
    // Records dropped by the bound of each queue since the link was opened.
    std::atomic<uint32_t> droppedMeasurements;
    std::atomic<uint32_t> droppedEvents;
    char lastErrorText[lastErrorTextSize];
    // The lock each reader holds at this moment (null: none). A reader records
    // a lock right after taking it and clears the record right before
    // releasing it; a reader that has to be ended by force is blocked in a
    // wait, so the record is exact then, and exactly that lock is released.
    std::atomic<os::Semaphore> genReaderHolds;
    std::atomic<os::Semaphore> eventReaderHolds;
    // Packets of IN 0x81 dropped by the general-response queue's bound.
    std::atomic<uint32_t> droppedResponses;

    // ---- Members only the link uses, in declaration order ----
    HDEVNOTIFY notificationHandle;
    HANDLE deviceHandle;
    bool selectByIndex;
    int32_t selectedIndex;
    char* selectedSerial;
    char* devicePath;
    SetupApiLibrary setupApi;
    std::atomic<int32_t> pipe1WriteTimeout;
    std::atomic<int32_t> pipe1ReadTimeout;
    std::atomic<int32_t> pipe2WriteTimeout;
    std::atomic<int32_t> pipe2ReadTimeout;
    os::Semaphore pipe1WriteSemaphore;
    os::Semaphore pipe2WriteSemaphore;
    os::Thread eventThread;
    os::Thread genThread;
    FirmwareVersionCell firmwareVersion;
    unsigned int cookie[2];
    WINUSB_INTERFACE_HANDLE winusbHandle;
    User32Library user32;
    WinusbLibrary winusb;
    os::Mutex lastErrorTextLock;
    // Serialises the management calls (see connect).
    os::Semaphore managementLock;
    // Answers still owed on this connection to exchanges that ended early;
    // kept by exchanges under the command semaphore (see CommandExchange).
    OwedAnswers owedAnswers;
    // The device the owed answers would come from (its path), and what other
    // devices this link talked to before still owe (their buffers keep it
    // while the link talks to another), newest last.
    std::string owedDevice;
    std::deque<std::pair<std::string, OwedAnswers>> owedElsewhere;
    // Packet capture and decoded trace, off unless the environment asks for
    // them when the link connects (Diagnostics.h).
    LinkDiagnostics diagnostics;
};

} // namespace TAVIXSystem

// The one thread that owns the dashboard's link to the instrument. Every
// command of every page goes through its queue and runs here, one at a time,
// so the library never sees two commands of this link at once and its
// "busy" status cannot reach a page. Between commands the thread drains the
// measurement and event queues into batches for the pages, asks for the
// status periodically (and at once after an instrument event), notices an
// unplugged instrument and connects again when it comes back.
#pragma once

#include "Hub.h"
#include "JsonValue.h"
#include "Profile.h"

#include "HexFile.h"
#include "TAVIXConnect.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavix {

class Recorder;

namespace dashboard {

struct WorkerOptions {
    std::optional<std::string> serial; // the instrument to use; else by index
    int index = 0;
    std::optional<int> timeoutMs;      // response and write time-out
    uint32_t queueBound = 200000;      // measurement queue of the link
    int batchIntervalMs = 50;          // how often measurements go out
    int statusIntervalMs = 500;        // how often the status is asked for
    int searchIntervalMs = 300;        // how often a missing instrument is looked for
    size_t maxPending = 64;            // commands waiting at most
    std::optional<uint32_t> initialRate; // measurement rate set on the first connection
    // The instrument profile: the ranges a command's values are checked
    // against before they are sent, as the command line checks them.
    Profile profile;
};

// A finished recording as a page downloads it.
struct RecordingFile {
    std::string path;        // in the worker's private folder
    std::string contentType; // text/csv or application/x-hdf5
    std::string fileName;    // serial and start time, with the format's extension
};

// The answer to a request: an HTTP status and a JSON body.
struct Outcome {
    int httpStatus = 200;
    std::string json;
};

class LinkWorker {
public:
    using Done = std::function<void(const Outcome&)>;

    LinkWorker(WorkerOptions options, Hub& hub);
    ~LinkWorker();
    LinkWorker(const LinkWorker&) = delete;
    LinkWorker& operator=(const LinkWorker&) = delete;

    void start();
    void stop();

    // Queues a command (a JSON object with "command" and its arguments);
    // `done` is called once, on the link thread, with the result.
    void submit(JsonValue request, Done done);
    // Queues a firmware update of a checked image; `done` is called when it
    // has been accepted (the progress goes out on the feed).
    void submitFirmware(HexImage image, std::string name, Done done);

    bool updating() const { return firmwareRunning; }
    // The serial of the instrument in use once one was chosen ("" before).
    std::string currentSerial() const;
    // The finished recording of this id (recordStop's answer names it), while
    // it is kept: the last one, until the next recordStart or the end.
    std::optional<RecordingFile> finishedRecording(const std::string& id) const;

private:
    struct Job {
        bool firmware = false;
        JsonValue request;
        HexImage image;
        std::string name;
        Done done;
    };

    void run();
    void serviceLink();
    bool tryConnect();
    void dropConnection(const std::string& why);
    bool stillAttached();
    void drainMeasurements();
    void drainEvents();
    void pollStatus();
    void readAll();
    void readInfo();
    void readSettings();
    void readPositions();
    void publishConnection(const std::string& state, const std::string& message);
    Outcome execute(const JsonValue& request);
    void runFirmware(const HexImage& image, const std::string& name);
    void publishFirmware(const std::string& state, double progress, const std::string& message,
                         const std::string& extraJson = std::string());
    // After a status from the library: a lost instrument is dropped.
    void noteStatus(int32_t status);
    // The page's recording (commands recordStart, recordStop): the tool's
    // recorder, fed on this thread, into a private folder of its own.
    Outcome startRecording(const std::string& format);
    Outcome stopRecording();
    void recordingFailed(const std::string& why);
    void removeRecording();

    WorkerOptions options;
    Hub& hub;
    TAVIXLink* link = nullptr;
    bool connected = false;
    std::string serial;            // the instrument once chosen (the link thread's)
    std::string sharedSerial;      // a copy under `lock` for other threads
    std::string lastConnectFailure;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::atomic<bool> firmwareRunning{false};
    std::thread thread;

    // What the settings events update between full reads.
    TAVIXSettings settings{};
    TAVIXPositionSettings positions{};
    double lastBatchMs = 0.0;
    uint64_t measurementsSent = 0;
    bool statusDue = true;

    std::unique_ptr<Recorder> recorder;
    std::string recordingFolder;  // "" when no recording is kept
    std::string recordingFormat;  // "csv" or "hdf5"
    RecordingFile recording;      // the one running
    RecordingFile finished;       // under `lock`: the last one recordStop ended
    std::string finishedId;       // under `lock`: its id, "" when none is kept
    std::string recordingFailure; // why the recording ended early
    uint64_t recordedMeasurements = 0;
    uint64_t recordedEvents = 0;
};

// Serials of the attached instruments in discovery order; `status` gets
// the negative status when discovery failed (the list is then empty).
std::vector<std::string> attachedInstruments(int32_t& status);

// The status name and the instrument's text for a failed call, as JSON:
// {"error":{"status":-52,"name":"TAVIX_ERR_...","message":"...","deviceText":"..."}}
// (the tool's failureJson, CommandCore.h).
std::string statusErrorJson(int32_t status, const std::string& action, const std::string& deviceText);
// {"error":{"status":0,"name":"TAVIX_TOOL_FAILURE","message":"..."}}: what the
// dashboard cannot do now (it is stopping, too many commands wait).
std::string requestErrorJson(const std::string& message);
// The same named TAVIX_TOOL_USAGE: a request whose arguments the dashboard
// refuses before anything is sent, in the words of the command line.
std::string refusedRequestJson(const std::string& message);
// The HTTP status that reports a failed library status to a page.
int httpStatusFor(int32_t status);

} // namespace dashboard
} // namespace tavix

// tavix serve --record DIR: each instrument's recordings, written by the
// tool's recorder (Recorder.h) in the form 'tavix record --hdf5' writes.
//
// A recording is fed from the instrument's feed (the messages its link
// worker publishes, on the link thread): the measurement batches and the
// events go into the open file, the instrument's info, settings and status
// are kept for the head of the next file.
//
// Files: DIR/SERIAL-YYYYMMDDTHHMMSSZ.h5, the UTC time the file was started
// ("-2", "-3", ... where a file of that name exists already). One file per
// connection: a file starts when the link connects and is finished (its
// summary written, closed) when the link drops, so a reconnect is the gap
// between two files and no file holds one. Within a connection a file is
// finished and the next begun between two batches when it reaches the size
// or the age of a rotation, so a rotation loses nothing. Files are private to
// the user (0600) and no link is followed; the folder is made private
// (0700) where the service makes it.
#pragma once

#include "Profile.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavix {

class Recorder;

namespace serve {

class ServiceLog;

struct RecordOptions {
    std::string folder;
    // A file is finished and the next begun past either (0: never).
    uint64_t rotateBytes = 100ull * 1000 * 1000;
    long long rotateMicroseconds = 60ll * 60 * 1000000;
};

// The folder for --record: made private to the user where it is missing; a
// folder that is a link, or not a folder, is refused (a ToolError).
void prepareRecordFolder(const std::string& folder);

class StationRecording {
public:
    StationRecording(RecordOptions options, std::string serial, Profile profile, ServiceLog& log);
    ~StationRecording();
    StationRecording(const StationRecording&) = delete;
    StationRecording& operator=(const StationRecording&) = delete;

    // One message of the instrument's feed: its name and its JSON.
    void take(const std::string& name, const std::string& json);
    // Finishes the open file (the service is stopping).
    void close();

private:
    void open();
    void finish(const std::string& why);
    void failed(const std::string& why);
    void rotateIfDue();
    void measurements(const std::string& json);
    void event(const std::string& json);
    std::string nextPath(long long startMicroseconds) const;

    const RecordOptions options;
    const std::string serial;
    const Profile profile;
    ServiceLog& log;

    std::mutex lock; // the link thread feeds it, the service closes it
    std::unique_ptr<Recorder> recorder;
    std::string path;
    long long started = 0;    // host microseconds
    long long retryAfter = 0; // after a failure, no file is begun before
    uint64_t measurementCount = 0, eventCount = 0;
    bool connected = false;
    std::string info, settings, status; // the latest of each, for the next head
};

} // namespace serve
} // namespace tavix

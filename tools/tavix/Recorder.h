// Recordings of the measurement stream, in the one form every front end
// writes: the same columns (the field table's names, the profile's units),
// the same metadata and the same snapshot of the state at the start, with
// the events beside the measurements.
//
// CSV: comment lines ("# key: value") with the metadata and the state, then
// one header row, then one row per measurement or event in the order the
// tool took them from the library's queues. The first column says which
// ("measurement" or "event"): one file holds a whole recording (also on
// standard output and as one download of the dashboard), and an event stands
// between the measurements it came between.
//
// HDF5 (where the tool is built with the library): the datasets
// /measurements and /events of compound rows, the metadata as attributes of
// the root, the state as attributes of the group /state. Rows are written and
// the file flushed about once a second, so a file cut short (the process
// killed) holds everything up to the last flush; nothing holds more than a
// second of rows in memory.
#pragma once

#include "JsonValue.h"
#include "Profile.h"
#include "TAVIXConnect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavix {

// Who recorded what: the head of every recording (with the tool's version,
// which the recorder adds).
struct RecordingMetadata {
    std::string serial;
    std::string firmware;
    std::string library;
    std::string profile;     // the profile's name, "" without one
    std::string profileFile; // where it was read from
    long long rate = -1;     // the measurement rate; -1 unknown
    long long startMicroseconds = 0; // host time of the start
};

// One value of the state at the start of a recording: its name in the
// recording ("settings.setting0", "probes.1.gain"), its field id
// ("probe.gain") and its raw value.
struct StateEntry {
    std::string name;
    std::string field;
    JsonValue value;
};
using StateSnapshot = std::vector<StateEntry>;

// Every value of the sections and lists of a report's JSON (the instrument's
// info and system status): sections by their key ("settings.setting0"),
// list rows numbered from 1 ("probes.1.serial").
StateSnapshot stateSnapshot(const JsonValue& report);

// The host's clock: microseconds since 1970 (UTC), and as ISO 8601 text
// ("2027-01-03T15:41:32.123456Z").
long long hostMicroseconds();
std::string isoUtcMicroseconds(long long microseconds);

// The measurement's fields, in the order of the field table (and of every
// recording's columns and every stream line): timeStamp, flag1, flag2,
// value1 to value4. measurementValue gives the value of the field at `index`
// of that order.
constexpr int measurementFieldCount = 7;
extern const char* const measurementIds[measurementFieldCount];
JsonValue measurementValue(const TAVIXProbeMeasurement& m, int index);

// An event as a row of fields (event.type, typeName, timeStamp, ... and
// text: the event in words with the profile's labels), decoded as far as the
// public header describes its data: the words of 'tavix monitor' and of
// every recording.
std::vector<std::pair<std::string, JsonValue>> eventFields(const Profile& profile, const TAVIXEvent& e);

// An event as a recording holds it: the raw record, its type's name and its
// words (eventFields).
struct RecordedEvent {
    const TAVIXEvent* event = nullptr;
    std::string typeName;
    std::string text;
};

// True where the tool is built with HDF5.
bool haveHdf5();
// Why a build without it refuses HDF5, in the words every front end gives.
std::string noHdf5Text();

class CsvRecording;
class Hdf5Recording;

// One recording to a CSV file ("-": standard output) and/or an HDF5 file.
class Recorder {
public:
    // Opens the files (a failure is a ToolError before anything streams).
    Recorder(const Profile& profile, const std::optional<std::string>& csvPath,
             const std::optional<std::string>& hdf5Path);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The head: metadata and the state at the start, written before any row.
    void begin(const RecordingMetadata& metadata, const StateSnapshot& state);
    void measurement(const TAVIXProbeMeasurement& m, long long hostTime);
    void event(const TAVIXEvent& e, long long hostTime);
    // Writes what is due: the rows of the last second, flushed.
    void poll();
    // Writes the rest and the summary (HDF5: attributes of the root), flushes
    // and closes. A failure is a ToolError.
    void finish(uint64_t measurements, uint64_t events, uint64_t lost);

    bool csvToStandardOutput() const;

private:
    const Profile& profile;
    std::unique_ptr<CsvRecording> csv;
    std::unique_ptr<Hdf5Recording> hdf5;
    long long lastCsvFlush = 0; // host microseconds
};

// The CSV's header row and one row in it, for the tests' and the
// dashboard's sake: the columns are those of every front end.
std::string csvHeaderRow(const Profile& profile);

} // namespace tavix

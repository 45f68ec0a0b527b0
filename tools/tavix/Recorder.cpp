#include "Recorder.h"

#include "Cli.h"
#include "CommandCore.h"
#include "FieldTable.h"
#include "Format.h"
#include "HexFile.h"
#include "Report.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(TAVIX_HAVE_HDF5)
#include <hdf5.h>
#endif

namespace tavix {

const char* const measurementIds[measurementFieldCount] = {
    "measurement.timeStamp", "measurement.flag1",  "measurement.flag2", "measurement.value1",
    "measurement.value2",    "measurement.value3", "measurement.value4"};

JsonValue measurementValue(const TAVIXProbeMeasurement& m, int index) {
    switch (index) {
    case 0: return static_cast<unsigned long long>(m.timeStamp);
    case 1: return m.flag1;
    case 2: return m.flag2;
    case 3: return static_cast<long long>(m.value1);
    case 4: return static_cast<long long>(m.value2);
    case 5: return static_cast<long long>(m.value3);
    default: return static_cast<long long>(m.value4);
    }
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the rows taken so far reach the file.
constexpr auto flushPeriod = std::chrono::seconds(1);

// The event's fields a recording holds besides the time stamp.
const char* const eventIds[] = {"event.type", "event.typeName", "event.text", "event.data"};

std::string nameOf(const std::string& id) { return id.substr(id.find('.') + 1); }

std::string hexBytes(const uint8_t* data, size_t count) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        text += (i ? " " : "") + std::string(digits);
    }
    return text;
}

uint32_t hostValue(const uint8_t* at, unsigned size) {
    uint32_t value = 0;
    std::memcpy(&value, at, size < 4 ? size : 4); // elements arrive in host byte order
    return value;
}

// Printable text of a raw byte field (non-printing bytes as '.').
std::string printableText(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    return out;
}

// The host time's unit, as the HDF5 attributes and the CSV's comments say it.
const char* const hostTimeUnit = "µs since 1970-01-01T00:00:00Z";

// ---- CSV ----------------------------------------------------------------------------

std::string csvCell(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// A CSV column: the neutral name, with the unit in brackets where one is known.
std::string csvColumn(const Profile& profile, const std::string& id) {
    std::string unit = profile.unit(id);
    return csvCell(unit.empty() ? nameOf(id) : nameOf(id) + " [" + unit + "]");
}

// A value as the CSV holds it: the raw value, or the profile's scaled value
// where the profile gives a scale (the column's unit is then the profile's).
std::string csvValue(const Profile& profile, const std::string& id, const JsonValue& value) {
    if (value.isBool()) return value.asBool() ? "1" : "0";
    const FieldLabel* f = profile.field(id);
    if (f && f->scale) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.10g", value.asDouble() * *f->scale);
        return buffer;
    }
    return value.dump(0);
}

// The first line in words, one line per piece of metadata, the labels the
// profile gives the columns, the state, and what the rows are.
std::string csvHead(const Profile& profile, const RecordingMetadata& meta, const StateSnapshot& state) {
    std::string text = "# tavix record: measurements and events of instrument " + meta.serial + "\n";
    auto line = [&text](const std::string& key, const std::string& value) { text += "# " + key + ": " + value + "\n"; };
    line("serial", meta.serial);
    line("firmware", meta.firmware);
    line("library", meta.library);
    line("tool", TAVIX_TOOL_VERSION);
    line("profile", meta.profile.empty() ? std::string("none") : meta.profile + " (" + meta.profileFile + ")");
    line("rate", meta.rate >= 0 ? std::to_string(meta.rate) : std::string("unknown"));
    line("startTime", isoUtcMicroseconds(meta.startMicroseconds));
    for (const char* id : measurementIds) {
        const FieldLabel* f = profile.field(id);
        if (f && !f->label.empty()) line("label", nameOf(id) + " = " + f->label);
    }
    // Raw values as JSON; in brackets as the profile shows them.
    for (const StateEntry& entry : state) {
        std::string value = entry.value.dump(0);
        if (profile.field(entry.field)) {
            value += " (" + profile.label(entry.field) + ": " + Report::show(profile, entry.field, entry.value) + ")";
        }
        line("state", entry.name + " = " + value);
    }
    line("hostTime", std::string("when the tool took the row from the library's queue, UTC"));
    line("rows", "kind measurement: timeStamp to value4; kind event: timeStamp, type, typeName, text, data");
    return text;
}

} // namespace

std::string csvHeaderRow(const Profile& profile) {
    std::string row = "kind,hostTime [UTC]";
    for (const char* id : measurementIds) row += "," + csvColumn(profile, id);
    for (const char* id : eventIds) row += "," + csvColumn(profile, id);
    return row;
}

class CsvRecording {
public:
    CsvRecording(const std::string& path, const Profile& profile) : path(path), profile(profile) {
        if (path == "-") {
            file = stdout;
            return;
        }
#if defined(_WIN32)
        file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) fail("cannot write");
#else
        // Private to the user; a link in the file's place is refused.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) fail(errno == ELOOP ? "cannot write (it is a link)" : "cannot write");
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            int code = errno;
            ::close(fd);
            errno = code;
            fail("cannot write");
        }
#endif
    }

    ~CsvRecording() {
        if (file && file != stdout) std::fclose(file);
    }

    void head(const RecordingMetadata& meta, const StateSnapshot& state) {
        put(csvHead(profile, meta, state) + csvHeaderRow(profile) + "\n");
        flush();
    }

    void measurement(const TAVIXProbeMeasurement& m, long long hostTime) {
        std::string row = "measurement," + isoUtcMicroseconds(hostTime);
        for (int i = 0; i < measurementFieldCount; ++i)
            row += "," + csvValue(profile, measurementIds[i], measurementValue(m, i));
        put(row + ",,,,\n");
    }

    void event(const RecordedEvent& e, long long hostTime) {
        std::string row = "event," + isoUtcMicroseconds(hostTime) + "," +
                          csvValue(profile, "event.timeStamp", static_cast<unsigned long long>(e.event->timeStamp));
        row += ",,,,,,," + std::to_string(e.event->type) + "," + csvCell(e.typeName) + "," + csvCell(e.text) + "," +
               hexBytes(e.event->data, sizeof e.event->data);
        put(row + "\n");
    }

    void flush() {
        if (std::fflush(file) != 0 || std::ferror(file)) fail("writing failed");
    }

    void close() {
        flush();
        if (file != stdout) {
            FILE* done = file;
            file = nullptr;
            if (std::fclose(done) != 0) fail("writing failed");
        }
    }

    bool toStandardOutput() const { return path == "-"; }

private:
    void put(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) fail("writing failed");
    }

    [[noreturn]] void fail(const std::string& what) {
        int code = errno;
        throw ToolError{what + " " + (path == "-" ? std::string("standard output") : path) +
                        (code ? ": " + std::string(std::strerror(code)) : std::string())};
    }

    std::string path;
    const Profile& profile;
    FILE* file = nullptr;
};

// ---- HDF5 ---------------------------------------------------------------------------

#if defined(TAVIX_HAVE_HDF5)

namespace {

// The innermost message of HDF5's error stack, which names the cause.
herr_t takeMessage(unsigned, const H5E_error2_t* error, void* data) {
    std::string& text = *static_cast<std::string*>(data);
    if (text.empty() && error->desc) text = error->desc;
    return 0;
}

// A handle of the HDF5 library, closed with its owner.
class Handle {
public:
    Handle() = default;
    Handle(hid_t id, herr_t (*closer)(hid_t)) : id(id), closer(closer) {}
    Handle(Handle&& other) noexcept : id(other.id), closer(other.closer) { other.id = -1; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id = other.id;
            closer = other.closer;
            other.id = -1;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (id >= 0 && closer) closer(id);
        id = -1;
    }
    // Gives the identifier up without closing it (the caller closes it).
    hid_t release() {
        hid_t released = id;
        id = -1;
        return released;
    }
    operator hid_t() const { return id; }
    bool valid() const { return id >= 0; }

private:
    hid_t id = -1;
    herr_t (*closer)(hid_t) = nullptr;
};

// A measurement row as the file's compound type lays it out in memory.
struct MeasurementRow {
    int64_t hostTime;
    uint64_t timeStamp;
    int8_t flag1;
    int8_t flag2;
    int32_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
};

struct EventRow {
    int64_t hostTime;
    uint64_t timeStamp;
    int32_t type;
    const char* typeName;
    const char* text;
    uint8_t data[sizeof(TAVIXEvent::data)];
};

// Rows in a chunk: measurements come by the thousand, events by the few.
constexpr hsize_t measurementChunk = 4096;
constexpr hsize_t eventChunk = 256;
// Rows held before they are written even within the second.
constexpr size_t heldRowsLimit = 65536;

} // namespace

class Hdf5Recording {
public:
    Hdf5Recording(const std::string& path, const Profile& profile) : path(path), profile(profile) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0) fail("the HDF5 library has no deflate filter");
#if !defined(_WIN32)
        // Made private to the user before HDF5 opens it again; a link in its
        // place is refused.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            int code = errno;
            throw ToolError{"cannot write " + path + ": " + (code == ELOOP ? "it is a link" : std::strerror(code))};
        }
        ::close(fd);
#endif
        file = Handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
        if (!file.valid()) fail("cannot create the file");
        makeTypes();
        measurements = makeDataset("measurements", measurementType, measurementChunk);
        events = makeDataset("events", eventType, eventChunk);
        describeColumns(measurements, {"hostTime", "measurement.timeStamp", "measurement.flag1", "measurement.flag2",
                                       "measurement.value1", "measurement.value2", "measurement.value3",
                                       "measurement.value4"});
        describeColumns(events, {"hostTime", "event.timeStamp", "event.type", "event.typeName", "event.text", "event.data"});
        textAttribute(events, "data.description", "the event's data bytes as they came");
        lastFlush = SteadyClock::now();
    }

    // A recording that ends by a failure (the instrument gone, say) keeps
    // the rows taken before it.
    ~Hdf5Recording() {
        if (!file.valid()) return;
        try {
            writeHeld();
            H5Fflush(file, H5F_SCOPE_LOCAL);
        } catch (const ToolError&) {
            // The failure that ended the recording is the one to report.
        }
    }
    Hdf5Recording(const Hdf5Recording&) = delete;
    Hdf5Recording& operator=(const Hdf5Recording&) = delete;

    void head(const RecordingMetadata& meta, const StateSnapshot& state) {
        textAttribute(file, "format", "tavix recording");
        integerAttribute(file, "formatVersion", 1);
        textAttribute(file, "serial", meta.serial);
        textAttribute(file, "firmware", meta.firmware);
        textAttribute(file, "library", meta.library);
        textAttribute(file, "tool", TAVIX_TOOL_VERSION);
        textAttribute(file, "profile", meta.profile.empty() ? std::string("none") : meta.profile);
        if (!meta.profileFile.empty()) textAttribute(file, "profileFile", meta.profileFile);
        if (meta.rate >= 0) integerAttribute(file, "rate", meta.rate);
        textAttribute(file, "startTime", isoUtcMicroseconds(meta.startMicroseconds));
        integerAttribute(file, "startHostTime", meta.startMicroseconds);
        Handle group(H5Gcreate2(file, "state", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!group.valid()) fail("cannot make the group state");
        for (const StateEntry& entry : state) {
            valueAttribute(group, entry.name, entry.value);
            std::string unit = profile.unit(entry.field);
            if (!unit.empty()) textAttribute(group, entry.name + ".unit", unit);
            const FieldLabel* f = profile.field(entry.field);
            if (f && f->scale) floatAttribute(group, entry.name + ".scale", *f->scale);
            if (f && !f->label.empty()) textAttribute(group, entry.name + ".label", f->label);
        }
        flush();
    }

    void measurement(const TAVIXProbeMeasurement& m, long long hostTime) {
        heldMeasurements.push_back(MeasurementRow{hostTime, m.timeStamp, static_cast<int8_t>(m.flag1 ? 1 : 0),
                                                  static_cast<int8_t>(m.flag2 ? 1 : 0), m.value1, m.value2, m.value3,
                                                  m.value4});
        if (heldMeasurements.size() >= heldRowsLimit) writeHeld();
    }

    void event(const RecordedEvent& e, long long hostTime) {
        texts.push_back(e.typeName);
        const char* typeName = texts.back().c_str();
        texts.push_back(e.text);
        EventRow row{hostTime, e.event->timeStamp, e.event->type, typeName, texts.back().c_str(), {}};
        std::memcpy(row.data, e.event->data, sizeof row.data);
        heldEvents.push_back(row);
        if (heldEvents.size() >= heldRowsLimit) writeHeld();
    }

    void poll() {
        if (SteadyClock::now() - lastFlush >= flushPeriod) flush();
    }

    void finish(uint64_t measurementCount, uint64_t eventCount, uint64_t lost) {
        writeHeld();
        textAttribute(file, "endTime", isoUtcMicroseconds(hostMicroseconds()));
        integerAttribute(file, "measurementsTaken", static_cast<long long>(measurementCount));
        integerAttribute(file, "eventsTaken", static_cast<long long>(eventCount));
        integerAttribute(file, "lost", static_cast<long long>(lost));
        flush();
        measurements.reset();
        events.reset();
        measurementType.reset();
        eventType.reset();
        boolType.reset();
        textType.reset();
        dataType.reset();
        // Closed once, here, where its outcome is seen.
        herr_t closed = H5Fclose(file.release());
        if (closed < 0) fail("closing the file failed");
    }

private:
    // Writes the rows held so far and makes the file whole on disk.
    void flush() {
        writeHeld();
        if (H5Fflush(file, H5F_SCOPE_LOCAL) < 0) fail("flushing the file failed");
        lastFlush = SteadyClock::now();
    }

    void writeHeld() {
        if (!heldMeasurements.empty()) append(measurements, measurementType, measurementCount, heldMeasurements.data(), heldMeasurements.size());
        if (!heldEvents.empty()) append(events, eventType, eventCount, heldEvents.data(), heldEvents.size());
        heldMeasurements.clear();
        heldEvents.clear();
        texts.clear();
    }

    void append(hid_t dataset, hid_t type, hsize_t& count, const void* rows, size_t n) {
        hsize_t size = count + n;
        if (H5Dset_extent(dataset, &size) < 0) fail("cannot extend a dataset");
        Handle space(H5Dget_space(dataset), H5Sclose);
        hsize_t start = count, length = n;
        if (!space.valid() || H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &length, nullptr) < 0) {
            fail("cannot select the new rows");
        }
        Handle memory(H5Screate_simple(1, &length, nullptr), H5Sclose);
        if (!memory.valid() || H5Dwrite(dataset, type, memory, space, H5P_DEFAULT, rows) < 0) fail("writing rows failed");
        count = size;
    }

    void makeTypes() {
        // Bools as h5py and numpy read them: an enumeration FALSE 0, TRUE 1.
        boolType = Handle(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
        int8_t no = 0, yes = 1;
        H5Tenum_insert(boolType, "FALSE", &no);
        H5Tenum_insert(boolType, "TRUE", &yes);
        textType = Handle(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(textType, H5T_VARIABLE);
        H5Tset_cset(textType, H5T_CSET_UTF8);
        hsize_t dataSize = sizeof(TAVIXEvent::data);
        dataType = Handle(H5Tarray_create2(H5T_NATIVE_UINT8, 1, &dataSize), H5Tclose);

        measurementType = Handle(H5Tcreate(H5T_COMPOUND, sizeof(MeasurementRow)), H5Tclose);
        H5Tinsert(measurementType, "hostTime", HOFFSET(MeasurementRow, hostTime), H5T_NATIVE_INT64);
        H5Tinsert(measurementType, "timeStamp", HOFFSET(MeasurementRow, timeStamp), H5T_NATIVE_UINT64);
        H5Tinsert(measurementType, "flag1", HOFFSET(MeasurementRow, flag1), boolType);
        H5Tinsert(measurementType, "flag2", HOFFSET(MeasurementRow, flag2), boolType);
        H5Tinsert(measurementType, "value1", HOFFSET(MeasurementRow, value1), H5T_NATIVE_INT32);
        H5Tinsert(measurementType, "value2", HOFFSET(MeasurementRow, value2), H5T_NATIVE_INT32);
        H5Tinsert(measurementType, "value3", HOFFSET(MeasurementRow, value3), H5T_NATIVE_INT32);
        H5Tinsert(measurementType, "value4", HOFFSET(MeasurementRow, value4), H5T_NATIVE_INT32);

        eventType = Handle(H5Tcreate(H5T_COMPOUND, sizeof(EventRow)), H5Tclose);
        H5Tinsert(eventType, "hostTime", HOFFSET(EventRow, hostTime), H5T_NATIVE_INT64);
        H5Tinsert(eventType, "timeStamp", HOFFSET(EventRow, timeStamp), H5T_NATIVE_UINT64);
        H5Tinsert(eventType, "type", HOFFSET(EventRow, type), H5T_NATIVE_INT32);
        H5Tinsert(eventType, "typeName", HOFFSET(EventRow, typeName), textType);
        H5Tinsert(eventType, "text", HOFFSET(EventRow, text), textType);
        H5Tinsert(eventType, "data", HOFFSET(EventRow, data), dataType);
        if (!measurementType.valid() || !eventType.valid() || !boolType.valid() || !textType.valid() || !dataType.valid()) {
            fail("cannot make the row types");
        }
    }

    // An empty dataset that grows without bound, chunked and compressed.
    Handle makeDataset(const char* name, hid_t type, hsize_t chunk) {
        hsize_t none = 0, unlimited = H5S_UNLIMITED;
        Handle space(H5Screate_simple(1, &none, &unlimited), H5Sclose);
        Handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        if (!space.valid() || !properties.valid() || H5Pset_chunk(properties, 1, &chunk) < 0 ||
            H5Pset_shuffle(properties) < 0 || H5Pset_deflate(properties, 4) < 0) {
            fail(std::string("cannot lay out the dataset ") + name);
        }
        Handle dataset(H5Dcreate2(file, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT), H5Dclose);
        if (!dataset.valid()) fail(std::string("cannot make the dataset ") + name);
        return dataset;
    }

    // Each member's field, label, unit and scale as attributes "<member>.unit" and so on.
    void describeColumns(hid_t dataset, const std::vector<std::string>& ids) {
        for (const std::string& id : ids) {
            if (id == "hostTime") {
                textAttribute(dataset, "hostTime.unit", hostTimeUnit);
                textAttribute(dataset, "hostTime.description", "when the tool took the row from the library's queue");
                continue;
            }
            std::string member = nameOf(id);
            textAttribute(dataset, member + ".field", id);
            std::string unit = profile.unit(id);
            if (!unit.empty()) textAttribute(dataset, member + ".unit", unit);
            const FieldLabel* f = profile.field(id);
            if (f && f->scale) floatAttribute(dataset, member + ".scale", *f->scale);
            if (f && !f->label.empty()) textAttribute(dataset, member + ".label", f->label);
            if (const FieldInfo* info = findField(id)) textAttribute(dataset, member + ".description", info->description);
        }
    }

    void writeAttribute(hid_t owner, const std::string& name, hid_t type, hid_t space, const void* value) {
        if (H5Aexists(owner, name.c_str()) > 0) H5Adelete(owner, name.c_str());
        Handle attribute(H5Acreate2(owner, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        if (!attribute.valid() || H5Awrite(attribute, type, value) < 0) fail("cannot write the attribute " + name);
    }

    void textAttribute(hid_t owner, const std::string& name, const std::string& value) {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        const char* text = value.c_str();
        writeAttribute(owner, name, textType, space, &text);
    }

    void integerAttribute(hid_t owner, const std::string& name, long long value) {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        int64_t number = value;
        writeAttribute(owner, name, H5T_NATIVE_INT64, space, &number);
    }

    void floatAttribute(hid_t owner, const std::string& name, double value) {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        writeAttribute(owner, name, H5T_NATIVE_DOUBLE, space, &value);
    }

    // A value of the state in its own type: numbers as int64, uint64 or
    // float64, bools as the bool enumeration, texts as UTF-8, arrays of
    // them as 1-D attributes; null as no attribute.
    void valueAttribute(hid_t owner, const std::string& name, const JsonValue& value) {
        std::vector<JsonValue> items = value.isArray() ? value.items() : std::vector<JsonValue>{value};
        if (items.empty() || value.isNull() || value.isObject()) return;
        hsize_t count = items.size();
        Handle space(value.isArray() ? H5Screate_simple(1, &count, nullptr) : H5Screate(H5S_SCALAR), H5Sclose);
        JsonValue::Kind kind = items.front().kind();
        bool same = true, numbers = true;
        for (const JsonValue& item : items) {
            same = same && item.kind() == kind;
            numbers = numbers && item.isNumber();
        }
        if (numbers && !same) kind = JsonValue::doubleValue;
        else if (!same) kind = JsonValue::stringValue;
        switch (kind) {
        case JsonValue::boolValue: {
            std::vector<int8_t> flags;
            for (const JsonValue& item : items) flags.push_back(item.asBool() ? 1 : 0);
            writeAttribute(owner, name, boolType, space, flags.data());
            break;
        }
        case JsonValue::intValue: {
            std::vector<int64_t> numbersOut;
            for (const JsonValue& item : items) numbersOut.push_back(item.asInt());
            writeAttribute(owner, name, H5T_NATIVE_INT64, space, numbersOut.data());
            break;
        }
        case JsonValue::uintValue: {
            std::vector<uint64_t> numbersOut;
            for (const JsonValue& item : items) numbersOut.push_back(item.asUint());
            writeAttribute(owner, name, H5T_NATIVE_UINT64, space, numbersOut.data());
            break;
        }
        case JsonValue::doubleValue: {
            std::vector<double> numbersOut;
            for (const JsonValue& item : items) numbersOut.push_back(item.asDouble());
            writeAttribute(owner, name, H5T_NATIVE_DOUBLE, space, numbersOut.data());
            break;
        }
        default: {
            std::vector<std::string> strings;
            for (const JsonValue& item : items) strings.push_back(item.isString() ? item.asString() : item.dump(0));
            std::vector<const char*> pointers;
            for (const std::string& s : strings) pointers.push_back(s.c_str());
            writeAttribute(owner, name, textType, space, pointers.data());
            break;
        }
        }
    }

    [[noreturn]] void fail(const std::string& what) {
        std::string cause;
        H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, takeMessage, &cause);
        H5Eclear2(H5E_DEFAULT);
        throw ToolError{"HDF5 file " + path + ": " + what + (cause.empty() ? std::string() : " (" + cause + ")")};
    }

    // Destroyed after every handle: the HDF5 library's error records of this
    // thread (some calls leave them even where they succeed) are released
    // here, as the library keeps them past the thread's end otherwise and
    // cannot close at the process's end.
    struct ErrorsCleared {
        ~ErrorsCleared() { H5Eclear2(H5E_DEFAULT); }
    } errorsCleared;
    std::string path;
    const Profile& profile;
    Handle file;
    Handle boolType, textType, dataType, measurementType, eventType;
    Handle measurements, events;
    hsize_t measurementCount = 0, eventCount = 0;
    std::vector<MeasurementRow> heldMeasurements;
    std::vector<EventRow> heldEvents;
    std::deque<std::string> texts; // the held events' texts, which their rows point into
    SteadyClock::time_point lastFlush;
};

bool haveHdf5() { return true; }

#else

class Hdf5Recording {
public:
    Hdf5Recording(const std::string&, const Profile&) {
        throw ToolError{"this build of tavix has no HDF5 (the Windows build leaves it out); record --csv instead",
                        exitUsage};
    }
    void head(const RecordingMetadata&, const StateSnapshot&) {}
    void measurement(const TAVIXProbeMeasurement&, long long) {}
    void event(const RecordedEvent&, long long) {}
    void poll() {}
    void finish(uint64_t, uint64_t, uint64_t) {}
};

bool haveHdf5() { return false; }

#endif

std::string noHdf5Text() { return "this build of tavix has no HDF5 (the Windows build leaves it out)"; }

// ---- Events in words -------------------------------------------------------------

// An event as a row of fields, decoded as far as the public header describes
// its data; `text` says it in words with the profile's labels.
std::vector<std::pair<std::string, JsonValue>> eventFields(const Profile& profile, const TAVIXEvent& e) {
    std::vector<std::pair<std::string, JsonValue>> fields;
    const uint8_t* d = e.data;
    fields.emplace_back("event.type", static_cast<int>(e.type));
    fields.emplace_back("event.typeName", eventTypeText(e.type));
    fields.emplace_back("event.timeStamp", static_cast<unsigned long long>(e.timeStamp));
    std::string text;
    switch (e.type) {
    case TAVIX_EVENT_SETTINGS: {
        unsigned id = d[0], first = d[1], last = d[2], size = d[3];
        fields.emplace_back("event.setting", id);
        fields.emplace_back("event.first", first);
        fields.emplace_back("event.last", last);
        JsonValue elements = JsonValue::array();
        if (first <= last && size > 0 && size <= 4) {
            for (unsigned i = 0, offset = 4; i <= last - first && offset + size <= 52; ++i, offset += size) {
                elements.push(static_cast<unsigned long long>(hostValue(d + offset, size)));
            }
        }
        fields.emplace_back("event.elements", elements);
        std::string setting = id < 8 ? "settings.setting" + std::to_string(id) : std::string();
        text = "settings: " + (setting.empty() ? "identifier " + hexNumber(id, 2) : profile.label(setting)) + " [" +
               std::to_string(first) + (first == last ? "" : ".." + std::to_string(last)) + "] =";
        for (const JsonValue& element : elements.items()) {
            text += " " + (setting.empty() ? element.dump(0) : Report::show(profile, setting, element));
        }
        break;
    }
    case TAVIX_EVENT_PROBE_DETAILS: {
        uint8_t probe = 0;
        char serial[16] = {0};
        int32_t v1 = 0, v2 = 0, v3 = 0;
        tavix_event_get_probe_details(e, &probe, serial, static_cast<int>(sizeof serial), &v1, &v2, &v3);
        fields.emplace_back("event.probe", static_cast<unsigned>(probe));
        fields.emplace_back("event.serial", printableText(serial, sizeof serial));
        JsonValue values = JsonValue::array();
        values.push(v1);
        values.push(v2);
        values.push(v3);
        fields.emplace_back("event.values", values);
        text = "probe " + std::to_string(probe) + " details: serial " + printableText(serial, sizeof serial) + ", " +
               std::to_string(v1) + " " + std::to_string(v2) + " " + std::to_string(v3);
        break;
    }
    case TAVIX_EVENT_PROBE:
        fields.emplace_back("event.probe", static_cast<unsigned>(d[0]));
        text = "probe " + std::to_string(d[0]) + " event";
        break;
    default:
        text = std::string(eventTypeText(e.type)) + ": " + hexBytes(d, 12) + " ...";
        break;
    }
    fields.emplace_back("event.data", hexBytes(d, sizeof e.data));
    fields.emplace_back("event.text", text);
    return fields;
}

// ---- The recorder -------------------------------------------------------------------

StateSnapshot stateSnapshot(const JsonValue& report) {
    StateSnapshot state;
    for (const auto& member : report.members()) {
        const std::string& key = member.first;
        const JsonValue& value = member.second;
        if (key == "fields") continue;
        if (value.isObject()) {
            for (const auto& field : value.members()) {
                state.push_back(StateEntry{key + "." + field.first, key + "." + field.first, field.second});
            }
        } else if (value.isArray() && value.size() > 0 && value.at(0).isObject()) {
            // A list's rows by their place from 1; their fields are of the
            // list's group, which is its key without the plural's s.
            std::string group = key.size() > 1 && key.back() == 's' ? key.substr(0, key.size() - 1) : key;
            for (size_t i = 0; i < value.size(); ++i) {
                for (const auto& field : value.at(i).members()) {
                    state.push_back(StateEntry{key + "." + std::to_string(i + 1) + "." + field.first,
                                               group + "." + field.first, field.second});
                }
            }
        }
    }
    return state;
}

long long hostMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoUtcMicroseconds(long long microseconds) {
    long long seconds = microseconds / 1000000, fraction = microseconds % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::string text = isoUtc(seconds);
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%06lld", fraction);
    return text.substr(0, text.size() - 1) + digits + "Z";
}

Recorder::Recorder(const Profile& profile, const std::optional<std::string>& csvPath,
                   const std::optional<std::string>& hdf5Path)
    : profile(profile) {
    if (hdf5Path) hdf5 = std::make_unique<Hdf5Recording>(*hdf5Path, profile);
    if (csvPath) csv = std::make_unique<CsvRecording>(*csvPath, profile);
}

void Recorder::begin(const RecordingMetadata& metadata, const StateSnapshot& state) {
    if (hdf5) hdf5->head(metadata, state);
    if (csv) csv->head(metadata, state);
    lastCsvFlush = hostMicroseconds();
}

Recorder::~Recorder() = default;

void Recorder::measurement(const TAVIXProbeMeasurement& m, long long hostTime) {
    if (csv) csv->measurement(m, hostTime);
    if (hdf5) hdf5->measurement(m, hostTime);
}

void Recorder::event(const TAVIXEvent& e, long long hostTime) {
    RecordedEvent recorded;
    recorded.event = &e;
    for (const auto& field : eventFields(profile, e)) {
        if (field.first == "event.typeName") recorded.typeName = field.second.asString();
        if (field.first == "event.text") recorded.text = field.second.asString();
    }
    if (csv) csv->event(recorded, hostTime);
    if (hdf5) hdf5->event(recorded, hostTime);
}

void Recorder::poll() {
    long long now = hostMicroseconds();
    if (csv && (now - lastCsvFlush >= 1000000 || now < lastCsvFlush)) {
        csv->flush();
        lastCsvFlush = now;
    }
    if (hdf5) hdf5->poll();
}

void Recorder::finish(uint64_t measurements, uint64_t events, uint64_t lost) {
    if (csv) csv->close();
    if (hdf5) hdf5->finish(measurements, events, lost);
}

bool Recorder::csvToStandardOutput() const { return csv && csv->toStandardOutput(); }

} // namespace tavix

#include "FieldTable.h"

#include "JsonValue.h"
#include "TAVIXQueryTable.h"

#include <cstddef>
#include <cstring>
#include <deque>
#include <iterator>

namespace tavix {

namespace {

// Groups, in the order of the documentation, with what they hold.
struct GroupInfo {
    const char* name;
    const char* description;
};

const GroupInfo handGroups[] = {
    {"report", "keys every JSON document of the tool may carry, and the containers of the other groups"},
    {"error", "a failed command (`{\"error\": {...}}` on standard error)"},
    {"instrument", "an attached instrument (`tavix list`, `tavix watch`)"},
    {"identity", "who the instrument and the host software are (`tavix info`)"},
    {"versions", "the four version texts of `tavix_get_version` (`tavix info`)"},
    {"numberOfProbes", "`tavix_get_number_of_probes` (`tavix info`)"},
    {"probe", "one probe (`tavix info`, `gain`, `mic`, `heater`)"},
    {"settings", "the `TAVIXSettings` record (`tavix settings`, `tavix info`)"},
    {"calibrationInUse", "`tavix_get_calibrator_calibration` (`tavix calibration`, `tavix info`)"},
    {"positionCalibration", "a position calibration record (`tavix calibration`)"},
    {"boreDiameter", "a bore diameter record (`tavix calibration`)"},
    {"systemStatus", "the nine outputs of `tavix_get_system_status` (`tavix status`, `move`, `abort`)"},
    {"readiness", "`tavix_is_system_ready` (`tavix status`)"},
    {"clock", "`tavix_get_current_timestamp` (`tavix status`)"},
    {"bounds", "`tavix_get_calibrator_bounds` (`tavix status`)"},
    {"positionSet", "a position set (`tavix positions`, `tavix status`)"},
    {"target", "where a calibrator command goes or what an action sets (`tavix move`, `positions`, `rate`, ...)"},
    {"measurement", "a `TAVIXProbeMeasurement` (`tavix monitor`, `tavix record`)"},
    {"event", "a `TAVIXEvent` (`tavix monitor`)"},
    {"stream", "a streaming command's summary and the metadata of a recording (`monitor`, `record`)"},
    {"dashboard", "the live feed of `tavix dashboard` and its state document: the link, a batch of measurements, "
                  "the firmware update"},
    {"image", "a firmware image and its update (`tavix flash`)"},
    {"profile", "the instrument profile in use (`tavix profile`)"},
};

const std::vector<FieldInfo> handTable = {
    // report
    {"report", "profile", "text", "", "name of the instrument profile whose labels the output uses; null without one"},
    {"report", "fields", "object", "",
     "the fields of this document by id (group.name): their label, unit, scale and code names from the profile"},
    {"report", "ok", "bool", "", "true: the action was carried out"},
    {"report", "action", "text", "", "what the action did, in words"},
    {"report", "kind", "text", "", "kind of a line of a stream: header, measurement, event, summary, arrived, removed"},
    {"report", "serial", "text", "", "serial of the instrument the command worked with"},
    {"report", "warnings", "text[]", "", "what the tool warns about (also written to standard error as text)"},
    {"report", "error", "object", "", "the failure of a command (group error)"},
    {"report", "count", "uint32", "", "number of attached instruments"},
    {"report", "instruments", "array", "", "the attached instruments (group instrument)"},
    {"report", "identity", "object", "", "group identity"},
    {"report", "versions", "object", "", "group versions"},
    {"report", "numberOfProbes", "object", "", "group numberOfProbes"},
    {"report", "probes", "array", "", "the probes, each of group probe"},
    {"report", "probe", "object", "", "one probe (group probe)"},
    {"report", "settings", "object", "", "group settings"},
    {"report", "calibrationInUse", "object", "", "group calibrationInUse"},
    {"report", "positionCalibrations", "array", "", "factory, user and past records (group positionCalibration)"},
    {"report", "boreDiameters", "array", "", "factory, user and past records (group boreDiameter)"},
    {"report", "systemStatus", "object", "", "group systemStatus"},
    {"report", "readiness", "object", "", "group readiness"},
    {"report", "clock", "object", "", "group clock"},
    {"report", "bounds", "object", "", "group bounds"},
    {"report", "positionSets", "array", "", "the three position sets (group positionSet)"},
    {"report", "selectedPositionSet", "uint8", "", "the selected position set (4, 5 or 6)"},
    {"report", "target", "object", "", "group target"},
    {"report", "measurement", "object", "", "group measurement"},
    {"report", "event", "object", "", "group event"},
    {"report", "stream", "object", "", "group stream"},
    {"report", "image", "object", "", "group image"},
    {"report", "profileInfo", "object", "", "group profile"},
    {"report", "labels", "array", "", "the fields a profile labels (group profile: field, label)"},
    {"report", "tool", "text", "", "version of the tavix tool"},
    {"report", "library", "text", "", "version of the TAVIXConnect library (tavix_get_library_version)"},
    {"report", "backend", "text", "", "what the library talks to: the simulated instrument or real instruments"},
    {"report", "hostTime", "float64", "ms", "when the host wrote the document, in milliseconds since 1970 (UTC): the dashboard's feed"},
    {"report", "command", "text", "", "the command a request of the dashboard ran"},

    // error
    {"error", "status", "int32", "", "the TAVIXError status (negative); 0 for a failure of the tool itself"},
    {"error", "name", "text", "", "name of the status (TAVIX_ERR_...), or TAVIX_TOOL_USAGE / TAVIX_TOOL_FAILURE"},
    {"error", "message", "text", "", "what went wrong, as the text output says it"},
    {"error", "exitCode", "uint8", "", "the tool's exit status (1 failure, 2 command line not understood)"},
    {"error", "deviceText", "text", "", "the instrument's own text of a TAVIX_ERR_DEVICE_MESSAGE failure (the dashboard)"},

    // instrument
    {"instrument", "index", "uint32", "", "place in the list of attached instruments (tavix_select_index)"},
    {"instrument", "serial", "text", "", "serial number as tavix_find_devices lists it"},

    // identity
    {"identity", "controllerSerial", "text", "", "tavix_get_controller_serial"},
    {"identity", "pluginSerials", "text[]", "", "tavix_get_plugin_serials, split at commas"},

    // versions
    {"versions", "text0", "text", "", "version text 0"},
    {"versions", "text1", "text", "", "version text 1"},
    {"versions", "text2", "text", "", "version text 2: the firmware version the library reads on connecting"},
    {"versions", "text3", "text", "", "version text 3"},

    // numberOfProbes
    {"numberOfProbes", "count", "uint8", "", "number of probes"},
    {"numberOfProbes", "flag1", "bool", "", "first flag"},
    {"numberOfProbes", "flag2", "bool", "", "second flag"},

    // probe
    {"probe", "number", "uint8", "", "probe number as the instrument counts them (from 1)"},
    {"probe", "serial", "text", "", "tavix_get_probe_serial"},
    {"probe", "serviceDate", "date", "",
     "tavix_get_probe_service_date as an ISO date (value1 year, value2 month, value3 day); null when they are no date"},
    {"probe", "serviceDateValues", "int32[3]", "", "the three numbers of tavix_get_probe_service_date, in order"},
    {"probe", "gain", "uint8", "", "tavix_get_gain / tavix_set_gain"},
    {"probe", "micResponse", "uint8", "", "tavix_set_mic_response"},
    {"probe", "temperature1", "float64", "", "first value of tavix_get_heater_temperature (the value tavix_set_heater_temperature sets)"},
    {"probe", "temperature2", "float64", "", "second value of tavix_get_heater_temperature"},

    // settings
    {"settings", "setting0", "uint32", "", "TAVIXSettings.setting0 (identifier 0)"},
    {"settings", "setting1", "uint8", "", "TAVIXSettings.setting1 (identifier 1)"},
    {"settings", "setting2", "uint8[2]", "", "TAVIXSettings.setting2, elements 0 and 1 (identifier 2)"},
    {"settings", "setting3", "uint8[2]", "", "TAVIXSettings.setting3, elements 0 and 1 (identifier 3)"},
    {"settings", "setting4", "uint16[2]", "", "TAVIXSettings.setting4, elements 0 and 1 (identifier 4)"},
    {"settings", "setting5", "uint8[2]", "", "TAVIXSettings.setting5, elements 0 and 1 (identifier 5)"},
    {"settings", "setting6", "uint8", "", "TAVIXSettings.setting6 (identifier 6)"},
    {"settings", "setting7", "uint8", "", "TAVIXSettings.setting7 (identifier 7)"},

    // calibrationInUse
    {"calibrationInUse", "value1", "int32", "", "first output"},
    {"calibrationInUse", "value2", "float64", "", "second output"},
    {"calibrationInUse", "flag", "bool", "", "third output"},
    {"calibrationInUse", "value4", "int16", "", "fourth output"},
    {"calibrationInUse", "value5", "float64", "", "fifth output"},

    // positionCalibration
    {"positionCalibration", "record", "text", "", "which record: factory, user, or past N (past 0 the most recent)"},
    {"positionCalibration", "flag1", "bool", "", "first output"},
    {"positionCalibration", "value2", "int32", "", "second output"},
    {"positionCalibration", "flag3", "bool", "", "third output"},
    {"positionCalibration", "value4", "int16", "", "fourth output"},
    {"positionCalibration", "value5", "float64", "", "fifth output"},

    // boreDiameter
    {"boreDiameter", "record", "text", "", "which record: factory, user, or past N (past 0 the most recent)"},
    {"boreDiameter", "flag1", "bool", "", "first output"},
    {"boreDiameter", "flag2", "bool", "", "second output"},
    {"boreDiameter", "diameter", "float64", "", "the diameter (tavix_calibration_set_bore_diameter sets the user record)"},

    // systemStatus
    {"systemStatus", "out1", "bool", "", "output 1"},
    {"systemStatus", "out2", "float64", "mm", "output 2, a calibrator length in unit 0"},
    {"systemStatus", "out3", "float64", "in", "output 3, a calibrator length in unit 1"},
    {"systemStatus", "out4", "float64", "cm", "output 4, a calibrator length in unit 2"},
    {"systemStatus", "out5", "int32", "", "output 5"},
    {"systemStatus", "out6", "uint8", "", "output 6"},
    {"systemStatus", "out7", "bool", "", "output 7"},
    {"systemStatus", "out8", "uint8", "", "output 8"},
    {"systemStatus", "out9", "uint8", "", "output 9"},

    // readiness
    {"readiness", "ready", "bool", "", "the instrument says it is ready"},
    {"readiness", "detail", "uint8", "", "the detail code that comes with the answer"},

    // clock
    {"clock", "timeStamp", "uint64", "", "the instrument's current time stamp (the same form as a measurement's)"},

    // bounds
    {"bounds", "unit0First", "float64", "mm", "first bound in unit 0"},
    {"bounds", "unit0Second", "float64", "mm", "second bound in unit 0"},
    {"bounds", "unit1First", "float64", "in", "first bound in unit 1"},
    {"bounds", "unit1Second", "float64", "in", "second bound in unit 1"},
    {"bounds", "unit2First", "float64", "cm", "first bound in unit 2"},
    {"bounds", "unit2Second", "float64", "cm", "second bound in unit 2"},
    {"bounds", "steps", "uint16", "steps", "bound in motor steps"},

    // positionSet
    {"positionSet", "set", "uint8", "", "the position set: 4, 5 or 6 (set n holds n positions)"},
    {"positionSet", "steps", "uint16[]", "steps", "the stored positions in motor steps, index 0 first"},
    {"positionSet", "lengths", "float64[]", "", "the stored positions as calibrator lengths in the unit of `unit`"},
    {"positionSet", "unit", "text", "", "the calibrator unit of `lengths`: mm, in or cm"},

    // target
    {"target", "length", "float64", "", "a calibrator length in the unit of `unit`"},
    {"target", "unit", "text", "", "calibrator unit: mm (unit 0), in (unit 1) or cm (unit 2)"},
    {"target", "step", "uint16", "steps", "a motor step"},
    {"target", "position", "uint8", "", "index of a stored position (from 0)"},
    {"target", "set", "uint8", "", "position set 4, 5 or 6"},
    {"target", "rate", "uint32", "", "the measurement rate as tavix_probe_set_read_rate sends it (0 stops the stream)"},
    {"target", "setting", "uint8", "", "a setting identifier, 0 to 7"},
    {"target", "value", "float64", "", "the number given to a calibration operation"},
    {"target", "index", "uint8", "", "index of a past calibration record"},
    {"target", "waitedSeconds", "float64", "s", "how long the tool followed the operation"},

    // measurement
    {"measurement", "timeStamp", "uint64", "", "the instrument's time stamp of the measurement"},
    {"measurement", "flag1", "bool", "", "flag1"},
    {"measurement", "flag2", "bool", "", "flag2"},
    {"measurement", "value1", "int32", "", "value1"},
    {"measurement", "value2", "int32", "", "value2"},
    {"measurement", "value3", "int32", "", "value3"},
    {"measurement", "value4", "int32", "", "value4"},

    // event
    {"event", "type", "int32", "", "TAVIXEvent.type (TAVIXEventType)"},
    {"event", "typeName", "text", "", "name of the type in the public header (TAVIX_EVENT_...)"},
    {"event", "timeStamp", "uint64", "", "the instrument's time stamp of the event"},
    {"event", "data", "text", "", "the 53 data bytes in hexadecimal"},
    {"event", "setting", "uint8", "", "settings event: the identifier of what changed"},
    {"event", "first", "uint8", "", "settings event: first element changed"},
    {"event", "last", "uint8", "", "settings event: last element changed"},
    {"event", "elements", "uint32[]", "", "settings event: the new values of elements first..last"},
    {"event", "probe", "uint8", "", "probe event: the probe number"},
    {"event", "serial", "text", "", "probe details event: the probe's serial"},
    {"event", "values", "int32[3]", "", "probe details event: the three numbers (as tavix_event_get_probe_details gives them)"},
    {"event", "text", "text", "", "the event in words, with the profile's labels"},

    // stream
    {"stream", "measurements", "uint64", "", "measurements taken from the queue"},
    {"stream", "events", "uint64", "", "events taken from the queue"},
    {"stream", "lost", "uint64", "", "measurements lost: dropped by the queue bound, or missing from the profile's running number"},
    {"stream", "overflows", "uint64", "", "how often the measurement queue was found full"},
    {"stream", "queueBound", "uint32", "", "bound of the measurement queue"},
    {"stream", "seconds", "float64", "s", "how long the command streamed"},
    {"stream", "rate", "uint32", "", "the measurement rate: the one set, or setting0 read from the instrument"},
    {"stream", "file", "text", "", "the CSV file (\"-\" for standard output)"},
    {"stream", "startTime", "text", "", "when the recording started, in UTC (ISO 8601)"},
    {"stream", "firmware", "text", "", "version text 2 of the instrument"},

    // dashboard
    {"dashboard", "connection", "object", "", "the link: state, connected, serial, message, hostTime"},
    {"dashboard", "info", "object", "", "what the instrument tells about itself, as `tavix info` reports it"},
    {"dashboard", "positions", "object", "", "selectedPositionSet and positionSets"},
    {"dashboard", "status", "object", "", "systemStatus, readiness and clock, with hostTime"},
    {"dashboard", "firmware", "object", "", "the firmware update: state, progress, message, details"},
    {"dashboard", "simulator", "bool", "", "the page offers the simulator's controls"},
    {"dashboard", "profileSource", "text", "", "the instrument profile the page uses and where it was read from"},
    {"dashboard", "state", "text", "",
     "the link's state (searching, connected, disconnected) or the firmware update's (idle, a step, done, failed)"},
    {"dashboard", "connected", "bool", "", "the link is connected to the instrument"},
    {"dashboard", "message", "text", "", "the link's or the firmware update's state in words"},
    {"dashboard", "progress", "float64", "", "how far the firmware update is, from 0 to 1"},
    {"dashboard", "details", "object", "", "what a finished firmware update reports"},
    {"dashboard", "recording", "text", "",
     "the id of the recording recordStop ended, which GET /api/recording/<id> downloads (the last one is kept)"},
    {"dashboard", "format", "text", "", "a recording's format: csv (`tavix record --csv`'s form) or hdf5 (`--hdf5`'s)"},
    {"dashboard", "file", "text", "", "the file name a recording downloads as: the serial and the start time (UTC)"},
    {"dashboard", "size", "uint64", "bytes", "how large the recorded file is"},
    {"dashboard", "hdf5", "bool", "", "the server records HDF5 (the tool is built with the HDF5 library)"},
    {"dashboard", "accepted", "bool", "", "the firmware update was accepted and runs (its progress follows on the feed)"},
    {"dashboard", "first", "uint64", "", "running number of the batch's first measurement, from 0 when the dashboard started"},
    {"dashboard", "since", "float64", "ms", "host time of the batch before, in milliseconds since 1970 (UTC)"},

    // image
    {"image", "file", "text", "", "the Intel HEX file"},
    {"image", "records", "uint32", "", "records of the file"},
    {"image", "dataBytes", "uint64", "bytes", "data bytes programmed"},
    {"image", "firstAddress", "uint32", "", "first programmed address"},
    {"image", "lastAddress", "uint32", "", "last programmed address"},
    {"image", "crc", "uint16", "", "CRC-16/XMODEM of the programmed range"},
    {"image", "rangeChecked", "bool", "", "the addresses were checked against the profile's application range"},
    {"image", "rangeFirst", "uint32", "", "first address of the profile's application range"},
    {"image", "rangeLast", "uint32", "", "last address of the profile's application range"},
    {"image", "bootloader", "text", "", "bootloader version (tavix_btldr_read_version)"},
    {"image", "versionBefore", "text", "", "version text 2 before the update"},
    {"image", "versionAfter", "text", "", "version text 2 after the update"},
    {"image", "verified", "bool", "", "the instrument's CRC matched the file's"},

    // profile
    {"profile", "name", "text", "", "the profile's name"},
    {"profile", "file", "text", "", "where it was read from"},
    {"profile", "description", "text", "", "what it describes"},
    {"profile", "match", "text", "", "which instruments it is for (its match, in words); null when it declares none"},
    {"profile", "origin", "text", "",
     "why the run took it: given with --profile, named by TAVIX_PROFILE, or found in a folder of the search path "
     "(and the match that fits)"},
    {"profile", "searchPath", "text[]", "", "the folders profiles are looked for in, in order"},
    {"profile", "field", "text", "", "a field id the profile describes"},
    {"profile", "label", "text", "", "the profile's label of that field"},
};

// The hand-kept groups and fields, and after them every group of a
// described query that the hand-kept table lacks (TAVIXQueryTable.h): its
// container in group report, and its fields with the type and description
// the protocol's description gives. A query added to the description thus
// reports under fields of its own without an edit here; a hand-kept group
// keeps its rows as written.
struct Tables {
    std::vector<GroupInfo> groups;
    std::vector<FieldInfo> fields;
    std::deque<std::string> texts; // the descriptions made here (a deque keeps them in place)
};

bool handKept(const char* group) {
    for (const GroupInfo& g : handGroups) {
        if (std::strcmp(g.name, group) == 0) return true;
    }
    return false;
}

Tables buildTables() {
    Tables t;
    t.groups.assign(std::begin(handGroups), std::end(handGroups));
    std::vector<FieldInfo> containers, fields;
    for (const tavixqueries::Query& q : tavixqueries::queries) {
        if (handKept(q.group)) continue;
        t.groups.push_back({q.group, q.about});
        t.texts.push_back(std::string("group ") + q.group);
        containers.push_back({"report", q.group, "object", "", t.texts.back().c_str()});
        const size_t prefix = std::strlen(q.group) + 1; // "group."
        for (int i = 0; i < q.fieldCount; ++i) {
            const tavixqueries::Field& f = q.fields[i];
            fields.push_back({q.group, f.id + prefix, f.tableType, "", f.about});
        }
    }
    // The containers follow the hand-kept ones of group report, the fields
    // the hand-kept table.
    size_t afterReport = 0;
    for (size_t i = 0; i < handTable.size(); ++i) {
        if (std::strcmp(handTable[i].group, "report") == 0) afterReport = i + 1;
    }
    t.fields.assign(handTable.begin(), handTable.begin() + static_cast<std::ptrdiff_t>(afterReport));
    t.fields.insert(t.fields.end(), containers.begin(), containers.end());
    t.fields.insert(t.fields.end(), handTable.begin() + static_cast<std::ptrdiff_t>(afterReport), handTable.end());
    t.fields.insert(t.fields.end(), fields.begin(), fields.end());
    return t;
}

const Tables& tables() {
    static const Tables built = buildTables();
    return built;
}

} // namespace

const std::vector<FieldInfo>& fieldTable() { return tables().fields; }

std::string fieldId(const FieldInfo& field) { return std::string(field.group) + "." + field.name; }

const FieldInfo* findField(const std::string& id) {
    for (const FieldInfo& field : fieldTable()) {
        if (fieldId(field) == id) return &field;
    }
    return nullptr;
}

std::string fieldTableJson() {
    JsonValue all = JsonValue::array();
    for (const FieldInfo& field : fieldTable()) {
        JsonValue entry = JsonValue::object();
        entry.set("id", fieldId(field));
        entry.set("group", field.group);
        entry.set("name", field.name);
        entry.set("type", field.type);
        entry.set("unit", field.unit[0] ? JsonValue(field.unit) : JsonValue());
        entry.set("description", field.description);
        all.push(std::move(entry));
    }
    return all.dump(2) + "\n";
}

std::string fieldTableMarkdown() {
    std::string text =
        "# The fields of the tavix tool's output\n\n"
        "Generated from the field table of `tools/tavix/FieldTable.cpp` by `tavix fields --markdown` (and\n"
        "`docs/fields.json` by `tavix fields --json`); a test fails when these files and the table differ.\n\n"
        "Every output of `tavix` names a value by one of these fields: the text labels (with `--profile none`),\n"
        "the JSON keys, the CSV columns and the live view. The names follow the public header; a unit is given\n"
        "only where the library's interface fixes it. What a value means to the instrument (its label, unit,\n"
        "scale and code names) comes from an instrument profile: see `sim/profiles/README.md`.\n\n"
        "A field's id is `group.name`; its JSON key is the name, inside the object or array the group's\n"
        "container key names (group `report`).\n";
    for (const GroupInfo& group : tables().groups) {
        text += std::string("\n## ") + group.name + "\n\n" + group.description + ".\n\n";
        text += "| Name | Type | Unit | Description |\n|---|---|---|---|\n";
        for (const FieldInfo& field : fieldTable()) {
            if (std::string(field.group) != group.name) continue;
            text += std::string("| `") + field.name + "` | " + field.type + " | " + (field.unit[0] ? field.unit : "") +
                    " | " + field.description + " |\n";
        }
    }
    return text;
}

} // namespace tavix

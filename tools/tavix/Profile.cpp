#include "Profile.h"

#include "FieldTable.h"
#include "Format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace tavix {

namespace {

[[noreturn]] void bad(const std::string& file, const std::string& message) {
    throw ToolError{"profile " + file + ": " + message};
}

std::optional<double> number(const JsonValue* value, const std::string& file, const std::string& where) {
    if (value == nullptr) return std::nullopt;
    if (!value->isNumber()) bad(file, where + " must be a number");
    return value->asDouble();
}

std::string text(const JsonValue* value, const std::string& file, const std::string& where) {
    if (value == nullptr) return std::string();
    if (!value->isString()) bad(file, where + " must be a text in quotes");
    return value->asString();
}

uint32_t address(const JsonValue* value, const std::string& file, const std::string& where) {
    if (value == nullptr) bad(file, where + " is missing");
    if (value->isNumber() && value->asDouble() >= 0 && value->asDouble() <= 4294967295.0) {
        return static_cast<uint32_t>(value->asInt());
    }
    if (value->isString()) {
        const std::string& word = value->asString();
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(word.c_str(), &end, 0);
        if (!word.empty() && end && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
    }
    bad(file, where + " must be an address (a number, or a text such as \"0x1FFFF\")");
}

FieldLabel parseField(const JsonValue& entry, const std::string& file, const std::string& id) {
    std::string where = "fields." + id;
    if (!entry.isObject()) bad(file, where + " must be an object");
    static const char* const known[] = {"label", "unit", "scale", "decimals", "codes", "format", "elements", "range", "note"};
    for (const auto& member : entry.members()) {
        bool found = false;
        for (const char* name : known) found = found || member.first == name;
        if (!found) {
            std::vector<std::string> names(std::begin(known), std::end(known));
            std::string hint = suggest(member.first, names);
            bad(file, where + ": unknown key \"" + member.first + "\"" + (hint.empty() ? "" : " (did you mean \"" + hint + "\"?)"));
        }
    }
    FieldLabel field;
    field.label = text(entry.find("label"), file, where + ".label");
    field.unit = text(entry.find("unit"), file, where + ".unit");
    field.scale = number(entry.find("scale"), file, where + ".scale");
    if (auto decimals = number(entry.find("decimals"), file, where + ".decimals")) {
        if (*decimals < 0 || *decimals > 9) bad(file, where + ".decimals must be 0 to 9");
        field.decimals = static_cast<int>(*decimals);
    }
    field.format = text(entry.find("format"), file, where + ".format");
    if (!field.format.empty() && field.format != "date-yyyymmdd") {
        bad(file, where + ".format: the known format is \"date-yyyymmdd\"");
    }
    if (const JsonValue* codes = entry.find("codes")) {
        if (!codes->isObject()) bad(file, where + ".codes must be an object of value -> name");
        for (const auto& code : codes->members()) {
            field.codes[code.first] = text(&code.second, file, where + ".codes." + code.first);
        }
    }
    if (const JsonValue* elements = entry.find("elements")) {
        if (!elements->isArray()) bad(file, where + ".elements must be an array of labels");
        for (const JsonValue& element : elements->items()) field.elements.push_back(text(&element, file, where + ".elements"));
    }
    if (const JsonValue* range = entry.find("range")) {
        if (!range->isArray() || range->size() != 2 || !range->at(0).isNumber() || !range->at(1).isNumber() ||
            range->at(0).asDouble() > range->at(1).asDouble()) {
            bad(file, where + ".range must be [lowest, highest]");
        }
        field.minimum = range->at(0).asDouble();
        field.maximum = range->at(1).asDouble();
    }
    return field;
}

std::string formatLimit(double value) {
    std::string text = formatFixed(value, 6);
    while (text.find('.') != std::string::npos && (text.back() == '0' || text.back() == '.')) {
        bool point = text.back() == '.';
        text.pop_back();
        if (point) break;
    }
    return text;
}

std::string toolFolder() {
#if defined(_WIN32)
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1);
#else
    char path[PATH_MAX] = {0};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.find_last_of('/') + 1);
#endif
}

} // namespace

const std::vector<RoleInfo>& profileRoles() {
    static const std::vector<RoleInfo> roles = {
        {"moving", "bool", "true while the calibrator moves: 'move --wait', 'tune --wait' and 'abort' follow it"},
        {"calibrating", "bool", "true while a calibration runs: 'calibration auto --wait' follows it"},
        {"position", "number", "where the calibrator stands, reported after a move"},
        {"sequence", "number", "a running number of the measurements: gaps in it count as lost measurements"},
        {"rate", "number", "the setting that holds the measurement rate: 'monitor' and 'record' say at once when it is 0"},
    };
    return roles;
}

const FieldLabel* Profile::field(const std::string& id) const {
    auto found = fields_.find(id);
    return found == fields_.end() ? nullptr : &found->second;
}

std::string Profile::label(const std::string& id) const {
    const FieldLabel* f = field(id);
    if (f && !f->label.empty()) return f->label;
    size_t dot = id.find('.');
    return dot == std::string::npos ? id : id.substr(dot + 1);
}

std::string Profile::unit(const std::string& id) const {
    const FieldLabel* f = field(id);
    if (f && !f->unit.empty()) return f->unit;
    const FieldInfo* info = findField(id);
    return info ? info->unit : "";
}

std::string Profile::role(const std::string& name) const {
    auto found = roles_.find(name);
    return found == roles_.end() ? std::string() : found->second;
}

std::string Profile::rangeText(const std::string& id) const {
    const FieldLabel* f = field(id);
    if (!f || !f->minimum) return std::string();
    std::string unitText = unit(id);
    return formatLimit(*f->minimum) + " to " + formatLimit(*f->maximum) + (unitText.empty() ? "" : " " + unitText) +
           " (profile " + name_ + ")";
}

void Profile::checkRange(const std::string& id, double value, const std::string& what) const {
    const FieldLabel* f = field(id);
    if (!f || !f->minimum) return;
    if (value < *f->minimum || value > *f->maximum) {
        usageError(what + ": " + formatLimit(value) + " is outside " + rangeText(id));
    }
}

JsonValue Profile::describe(const std::vector<std::string>& ids) const {
    JsonValue all = JsonValue::object();
    for (const std::string& id : ids) {
        const FieldInfo* info = findField(id);
        JsonValue entry = JsonValue::object();
        entry.set("label", label(id));
        std::string unitText = unit(id);
        entry.set("unit", unitText.empty() ? JsonValue() : JsonValue(unitText));
        entry.set("type", info ? info->type : "");
        if (const FieldLabel* f = field(id)) {
            if (f->scale) entry.set("scale", *f->scale);
            if (!f->codes.empty()) {
                JsonValue codes = JsonValue::object();
                for (const auto& code : f->codes) codes.set(code.first, code.second);
                entry.set("codes", codes);
            }
            if (!f->elements.empty()) {
                JsonValue elements = JsonValue::array();
                for (const auto& element : f->elements) elements.push(element);
                entry.set("elements", elements);
            }
            if (!f->format.empty()) entry.set("format", f->format);
        }
        all.set(id, entry);
    }
    return all;
}

Profile parseProfile(const std::string& content, const std::string& file) {
    JsonValue root;
    try {
        root = parseJson(content);
    } catch (const JsonError& error) {
        bad(file, "line " + std::to_string(error.line) + ", column " + std::to_string(error.column) + ": " + error.message);
    }
    if (!root.isObject()) bad(file, "the profile must be a JSON object");
    Profile profile;
    profile.file_ = file;
    profile.name_ = text(root.find("name"), file, "name");
    if (profile.name_.empty()) bad(file, "\"name\" is missing (every profile names itself)");
    profile.description_ = text(root.find("description"), file, "description");
    for (const auto& member : root.members()) {
        static const std::vector<std::string> keys = {"name", "description", "fields", "roles", "flash", "note"};
        bool known = false;
        for (const auto& key : keys) known = known || key == member.first;
        if (!known) {
            std::string hint = suggest(member.first, keys);
            bad(file, "unknown key \"" + member.first + "\"" + (hint.empty() ? "" : " (did you mean \"" + hint + "\"?)"));
        }
    }
    if (const JsonValue* fields = root.find("fields")) {
        if (!fields->isObject()) bad(file, "\"fields\" must be an object of field id -> description");
        std::vector<std::string> ids;
        for (const FieldInfo& field : fieldTable()) ids.push_back(fieldId(field));
        for (const auto& member : fields->members()) {
            if (!findField(member.first)) {
                std::string hint = suggest(member.first, ids);
                bad(file, "fields: \"" + member.first + "\" is no field of the tool" +
                              (hint.empty() ? " (see 'tavix fields')" : " (did you mean \"" + hint + "\"?)"));
            }
            profile.fields_[member.first] = parseField(member.second, file, member.first);
        }
    }
    if (const JsonValue* roles = root.find("roles")) {
        if (!roles->isObject()) bad(file, "\"roles\" must be an object of role -> field id");
        for (const auto& member : roles->members()) {
            bool known = false;
            for (const RoleInfo& role : profileRoles()) known = known || member.first == role.name;
            if (!known) {
                std::string names;
                for (const RoleInfo& role : profileRoles()) names += (names.empty() ? "" : ", ") + std::string(role.name);
                bad(file, "roles: \"" + member.first + "\" is no role the tool knows (" + names + ")");
            }
            std::string id = text(&member.second, file, "roles." + member.first);
            if (!findField(id)) bad(file, "roles." + member.first + ": \"" + id + "\" is no field of the tool");
            profile.roles_[member.first] = id;
        }
    }
    if (const JsonValue* flash = root.find("flash")) {
        const JsonValue* application = flash->isObject() ? flash->find("application") : nullptr;
        if (application == nullptr || !application->isObject()) {
            bad(file, "\"flash\" must hold \"application\": {\"first\": ADDRESS, \"last\": ADDRESS}");
        }
        AddressRange range;
        range.first = address(application->find("first"), file, "flash.application.first");
        range.last = address(application->find("last"), file, "flash.application.last");
        if (range.first > range.last) bad(file, "flash.application: first lies above last");
        profile.application_ = range;
    }
    return profile;
}

Profile loadProfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int code = errno;
        throw ToolError{"cannot read the profile " + path + ": " + std::strerror(code)};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return parseProfile(content.str(), path);
}

bool drivesSimulator(const GlobalOptions& options) {
    // Set by the tool's choice of backend (Backend.cpp): --sim, TAVIX_SIM=1,
    // the demo, or a build without a backend for real instruments.
    return options.sim;
}

std::string simulatorProfilePath() {
#if defined(_WIN32)
    return toolFolder() + "profiles\\simulator.json";
#else
    // Beside the tool in a build; share/tavixconnect/profiles when installed.
    std::string besideTool = toolFolder() + "profiles/simulator.json";
    std::string installed = toolFolder() + "../share/tavixconnect/profiles/simulator.json";
    return std::ifstream(besideTool) || !std::ifstream(installed) ? besideTool : installed;
#endif
}

Profile chooseProfile(const GlobalOptions& options, std::string& note) {
    std::optional<std::string> choice = options.profile;
    if (!choice) {
        const char* fromEnvironment = std::getenv("TAVIX_PROFILE");
        if (fromEnvironment && *fromEnvironment) choice = std::string(fromEnvironment);
    }
    if (choice) {
        if (*choice == "none") return Profile();
        return loadProfile(*choice);
    }
    if (!drivesSimulator(options)) return Profile();
    std::string path = simulatorProfilePath();
    std::ifstream probe(path);
    if (!probe) {
        note = "the simulator's profile " + path + " is missing: the output uses neutral names";
        return Profile();
    }
    return loadProfile(path);
}

} // namespace tavix

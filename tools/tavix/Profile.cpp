#include "Profile.h"

#include "FieldTable.h"
#include "Format.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

std::string joined(const std::vector<std::string>& parts, const std::string& between) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : between) + part;
    return text;
}

std::string inQuotes(const std::string& text) { return jsonQuote(text, JsonStyle::plain); }

// ---- Where the keys of a JSON text stand ------------------------------------------

// The line of every object key of a text the parser has accepted, by the
// path of keys that leads to it (array items count as "#"), so that a fault
// the parser cannot see (an unknown field, a wrong type) is named by line.
// Keys are taken as they are written; one with escapes is not found, and its
// fault is named by the nearest key around it.
class KeyLines {
public:
    explicit KeyLines(const std::string& text) {
        struct Level {
            bool object;
            bool expectKey;
            std::string key;
        };
        std::vector<Level> levels;
        int line = 1;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '\n') {
                ++line;
            } else if (c == '"') {
                int at = line;
                std::string word;
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\n') ++line;
                    if (text[i] == '\\' && i + 1 < text.size()) word += text[i++];
                    word += text[i];
                }
                if (!levels.empty() && levels.back().object && levels.back().expectKey) {
                    levels.back().key = word;
                    levels.back().expectKey = false;
                    std::vector<std::string> path;
                    for (const Level& level : levels) path.push_back(level.object ? level.key : "#");
                    lines.emplace(key(path), at);
                }
            } else if (c == '{' || c == '[') {
                levels.push_back({c == '{', c == '{', std::string()});
            } else if ((c == '}' || c == ']') && !levels.empty()) {
                levels.pop_back();
            } else if (c == ',' && !levels.empty() && levels.back().object) {
                levels.back().expectKey = true;
            }
        }
    }

    // The line of the key at `path`, else of the nearest key around it; 0
    // when there is none.
    int line(std::vector<std::string> path) const {
        while (!path.empty()) {
            auto found = lines.find(key(path));
            if (found != lines.end()) return found->second;
            path.pop_back();
        }
        return 0;
    }

private:
    static std::string key(const std::vector<std::string>& path) { return joined(path, std::string(1, '\x1f')); }
    std::map<std::string, int> lines;
};

// ---- Globs -------------------------------------------------------------------------

char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A set "[...]" at `at` (just past the '['): whether `c` is in it; `end`
// becomes the index just past its ']'. False with end = npos when the set
// is not closed.
bool inSet(const std::string& pattern, size_t at, char c, size_t& end) {
    bool negated = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
    if (negated) ++at;
    bool found = false;
    bool first = true;
    for (size_t i = at; i < pattern.size(); ++i) {
        char low = pattern[i];
        if (low == ']' && !first) {
            end = i + 1;
            return found != negated;
        }
        first = false;
        if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
        char high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            if (high == '\\' && i + 3 < pattern.size()) high = pattern[++i + 2];
            i += 2;
        }
        // Case does not count: the character folded within the range folded,
        // or as it is within the range as written (one across letters and
        // other characters).
        if ((folded(c) >= folded(low) && folded(c) <= folded(high)) || (c >= low && c <= high)) found = true;
    }
    end = std::string::npos;
    return false;
}

// One step of the pattern at `p` against `c`: whether it fits, and the
// index just past the step.
bool stepFits(const std::string& pattern, size_t p, char c, size_t& next) {
    char step = pattern[p];
    if (step == '?') {
        next = p + 1;
        return true;
    }
    if (step == '[') return inSet(pattern, p + 1, c, next) && next != std::string::npos;
    if (step == '\\' && p + 1 < pattern.size()) {
        next = p + 2;
        return folded(pattern[p + 1]) == folded(c);
    }
    next = p + 1;
    return folded(step) == folded(c);
}

} // namespace

std::string globProblem(const std::string& pattern) {
    if (pattern.empty()) return "an empty pattern fits nothing (leave the member out to accept any)";
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 == pattern.size()) return "the pattern " + inQuotes(pattern) + " ends in a lone \\";
            ++i;
        } else if (pattern[i] == '[') {
            size_t end = 0;
            inSet(pattern, i + 1, 'a', end);
            if (end == std::string::npos) return "the pattern " + inQuotes(pattern) + " opens a set \"[\" that no \"]\" closes";
            i = end - 1;
        }
    }
    return std::string();
}

bool globMatches(const std::string& pattern, const std::string& text) {
    // Greedy, going back to the last '*' on a mismatch: linear in practice,
    // never worse than pattern x text.
    size_t p = 0, t = 0;
    size_t starP = std::string::npos, starT = 0;
    while (t < text.size()) {
        size_t next = 0;
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starT = t;
        } else if (p < pattern.size() && stepFits(pattern, p, text[t], next)) {
            p = next;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ---- Identity ----------------------------------------------------------------------

InstrumentIdentity::InstrumentIdentity(bool simulator, SerialReader serial, VersionReader versions)
    : simulator_(simulator), readSerial_(std::move(serial)), readVersions_(std::move(versions)) {}

const std::optional<std::string>& InstrumentIdentity::serial() {
    if (!serialRead_) {
        serialRead_ = true;
        if (readSerial_) serial_ = readSerial_();
    }
    return serial_;
}

const std::optional<std::vector<std::string>>& InstrumentIdentity::versions() {
    if (!versionsRead_) {
        versionsRead_ = true;
        if (readVersions_ && serial()) versions_ = readVersions_(*serial());
        if (versions_ && versions_->size() != 4) versions_.reset();
    }
    return versions_;
}

std::string ProfileProblem::text() const {
    if (line > 0 && column > 0) return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
    if (line > 0) return "line " + std::to_string(line) + ": " + message;
    return message;
}

// ---- Reading -----------------------------------------------------------------------

// Reads a profile's text into a Profile, noting every problem with its
// line and going on with the rest, so that one check names them all.
class ProfileReader {
public:
    ProfileReader(const std::string& text, Profile& profile) : text(text), lines(text), profile(profile) {}

    std::vector<ProfileProblem> read() {
        JsonValue root;
        try {
            root = parseJson(text);
        } catch (const JsonError& error) {
            problems.push_back({error.line, error.column, error.message});
            return problems;
        }
        if (!root.isObject()) {
            problem({}, "the profile must be a JSON object");
            return problems;
        }
        static const std::vector<std::string> keys = {"name", "description", "note", "match", "fields", "roles", "flash"};
        for (const auto& member : root.members()) {
            if (std::find(keys.begin(), keys.end(), member.first) == keys.end()) {
                problem({member.first}, "unknown key " + inQuotes(member.first) + hint(member.first, keys));
            }
        }
        profile.name_ = textOf(root.find("name"), {"name"});
        if (profile.name_.empty() && (root.find("name") == nullptr || root.find("name")->isString())) {
            problem({"name"}, "\"name\" is missing (every profile names itself)");
        }
        profile.description_ = textOf(root.find("description"), {"description"});
        noteOf(root.find("note"), {"note"});
        if (const JsonValue* match = root.find("match")) readMatch(*match);
        if (const JsonValue* fields = root.find("fields")) readFields(*fields);
        if (const JsonValue* roles = root.find("roles")) readRoles(*roles);
        if (const JsonValue* flash = root.find("flash")) readFlash(*flash);
        std::stable_sort(problems.begin(), problems.end(),
                         [](const ProfileProblem& a, const ProfileProblem& b) { return a.line < b.line; });
        return problems;
    }

private:
    using Path = std::vector<std::string>;

    static std::string dotted(const Path& path) { return joined(path, "."); }

    static std::string hint(const std::string& word, const std::vector<std::string>& names) {
        std::string close = suggest(word, names);
        return close.empty() ? std::string() : " (did you mean " + inQuotes(close) + "?)";
    }

    void problem(const Path& at, const std::string& message) { problems.push_back({lines.line(at), 0, message}); }

    std::string textOf(const JsonValue* value, const Path& at) {
        if (value == nullptr) return std::string();
        if (!value->isString()) {
            problem(at, dotted(at) + " must be a text in quotes");
            return std::string();
        }
        return value->asString();
    }

    std::optional<double> numberOf(const JsonValue* value, const Path& at) {
        if (value == nullptr) return std::nullopt;
        if (!value->isNumber()) {
            problem(at, dotted(at) + " must be a number");
            return std::nullopt;
        }
        return value->asDouble();
    }

    // A note: a text, or an array of texts (one a line).
    void noteOf(const JsonValue* value, const Path& at) {
        if (value == nullptr || value->isString()) return;
        bool texts = value->isArray();
        for (size_t i = 0; texts && i < value->size(); ++i) texts = value->at(i).isString();
        if (!texts) problem(at, dotted(at) + " must be a text in quotes or an array of texts");
    }

    // Patterns of a match member: a text, or an array of texts.
    std::vector<std::string> patternsOf(const JsonValue& value, const Path& at) {
        std::vector<std::string> patterns;
        if (value.isString()) {
            patterns.push_back(value.asString());
        } else if (value.isArray() && value.size() > 0) {
            for (const JsonValue& item : value.items()) {
                if (!item.isString()) {
                    problem(at, dotted(at) + " must be a pattern in quotes or an array of them");
                    return {};
                }
                patterns.push_back(item.asString());
            }
        } else {
            problem(at, dotted(at) + " must be a pattern in quotes or an array of them");
            return {};
        }
        for (const std::string& pattern : patterns) {
            std::string wrong = globProblem(pattern);
            if (!wrong.empty()) {
                problem(at, dotted(at) + ": " + wrong);
                return {};
            }
        }
        return patterns;
    }

    void readMatch(const JsonValue& match) {
        static const std::vector<std::string> keys = {"serial", "text0", "text1", "text2", "text3", "simulator"};
        if (!match.isObject() || match.size() == 0) {
            problem({"match"}, "\"match\" must be an object of one or more of serial, text0 to text3 (patterns) "
                               "and simulator (true or false)");
            return;
        }
        ProfileMatch& read = profile.match_;
        read.declared = true;
        for (const auto& member : match.members()) {
            Path at = {"match", member.first};
            if (member.first == "simulator") {
                if (member.second.isBool()) read.simulator = member.second.asBool();
                else problem(at, "match.simulator must be true or false");
            } else if (member.first == "serial") {
                read.serial = patternsOf(member.second, at);
            } else if (member.first.size() == 5 && member.first.compare(0, 4, "text") == 0 && member.first[4] >= '0' &&
                       member.first[4] <= '3') {
                read.texts[member.first[4] - '0'] = patternsOf(member.second, at);
            } else {
                problem(at, "match: unknown key " + inQuotes(member.first) + hint(member.first, keys));
            }
        }
    }

    void readFields(const JsonValue& fields) {
        if (!fields.isObject()) {
            problem({"fields"}, "\"fields\" must be an object of field id -> description");
            return;
        }
        std::vector<std::string> ids;
        for (const FieldInfo& field : fieldTable()) ids.push_back(fieldId(field));
        for (const auto& member : fields.members()) {
            if (!findField(member.first)) {
                std::string close = suggest(member.first, ids);
                problem({"fields", member.first},
                        "fields: " + inQuotes(member.first) + " is no field of the tool" +
                            (close.empty() ? " (see 'tavix fields')" : " (did you mean " + inQuotes(close) + "?)"));
                continue;
            }
            FieldLabel field;
            if (readField(member.second, member.first, field)) profile.fields_[member.first] = field;
        }
    }

    // Whether the field says anything (an entry of empty texts, as the
    // template has them, labels nothing).
    bool readField(const JsonValue& entry, const std::string& id, FieldLabel& field) {
        Path at = {"fields", id};
        std::string where = "fields." + id;
        if (!entry.isObject()) {
            problem(at, where + " must be an object");
            return false;
        }
        static const std::vector<std::string> known = {"label", "unit", "scale", "decimals", "codes", "format", "elements", "range", "note"};
        for (const auto& member : entry.members()) {
            if (std::find(known.begin(), known.end(), member.first) == known.end()) {
                problem({"fields", id, member.first}, where + ": unknown key " + inQuotes(member.first) + hint(member.first, known));
            }
        }
        auto inner = [&](const char* key) { return Path{"fields", id, key}; };
        field.label = textOf(entry.find("label"), inner("label"));
        field.unit = textOf(entry.find("unit"), inner("unit"));
        field.scale = numberOf(entry.find("scale"), inner("scale"));
        if (auto decimals = numberOf(entry.find("decimals"), inner("decimals"))) {
            if (*decimals < 0 || *decimals > 9 || *decimals != static_cast<int>(*decimals)) {
                problem(inner("decimals"), where + ".decimals must be 0 to 9");
            } else {
                field.decimals = static_cast<int>(*decimals);
            }
        }
        field.format = textOf(entry.find("format"), inner("format"));
        if (!field.format.empty() && field.format != "date-yyyymmdd") {
            problem(inner("format"), where + ".format: the known format is \"date-yyyymmdd\"");
            field.format.clear();
        }
        if (const JsonValue* codes = entry.find("codes")) {
            if (!codes->isObject()) {
                problem(inner("codes"), where + ".codes must be an object of value -> name");
            } else {
                for (const auto& code : codes->members()) {
                    field.codes[code.first] = textOf(&code.second, {"fields", id, "codes", code.first});
                }
            }
        }
        if (const JsonValue* elements = entry.find("elements")) {
            if (!elements->isArray()) {
                problem(inner("elements"), where + ".elements must be an array of labels");
            } else {
                for (const JsonValue& element : elements->items()) field.elements.push_back(textOf(&element, inner("elements")));
            }
        }
        if (const JsonValue* range = entry.find("range")) {
            if (!range->isArray() || range->size() != 2 || !range->at(0).isNumber() || !range->at(1).isNumber() ||
                range->at(0).asDouble() > range->at(1).asDouble()) {
                problem(inner("range"), where + ".range must be [lowest, highest]");
            } else {
                field.minimum = range->at(0).asDouble();
                field.maximum = range->at(1).asDouble();
            }
        }
        noteOf(entry.find("note"), inner("note"));
        bool named = false;
        for (const std::string& element : field.elements) named = named || !element.empty();
        return !field.label.empty() || !field.unit.empty() || field.scale || field.decimals >= 0 || !field.codes.empty() ||
               !field.format.empty() || named || field.minimum;
    }

    void readRoles(const JsonValue& roles) {
        if (!roles.isObject()) {
            problem({"roles"}, "\"roles\" must be an object of role -> field id");
            return;
        }
        std::vector<std::string> names;
        for (const RoleInfo& role : profileRoles()) names.push_back(role.name);
        for (const auto& member : roles.members()) {
            Path at = {"roles", member.first};
            if (std::find(names.begin(), names.end(), member.first) == names.end()) {
                problem(at, "roles: " + inQuotes(member.first) + " is no role the tool knows (" + joined(names, ", ") + ")" +
                                hint(member.first, names));
                continue;
            }
            std::string id = textOf(&member.second, at);
            if (!member.second.isString()) continue;
            if (!findField(id)) {
                problem(at, "roles." + member.first + ": " + inQuotes(id) + " is no field of the tool");
                continue;
            }
            profile.roles_[member.first] = id;
        }
    }

    void readFlash(const JsonValue& flash) {
        const JsonValue* application = flash.isObject() ? flash.find("application") : nullptr;
        if (application == nullptr || !application->isObject()) {
            problem({"flash"}, "\"flash\" must hold \"application\": {\"first\": ADDRESS, \"last\": ADDRESS}");
            return;
        }
        auto first = address(application->find("first"), "first");
        auto last = address(application->find("last"), "last");
        if (!first || !last) return;
        if (*first > *last) {
            problem({"flash", "application"}, "flash.application: first lies above last");
            return;
        }
        profile.application_ = AddressRange{*first, *last};
    }

    std::optional<uint32_t> address(const JsonValue* value, const char* key) {
        Path at = {"flash", "application", key};
        if (value == nullptr) {
            problem({"flash", "application"}, dotted(at) + " is missing");
            return std::nullopt;
        }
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
        problem(at, dotted(at) + " must be an address (a number, or a text such as \"0x1FFFF\")");
        return std::nullopt;
    }

    const std::string& text;
    KeyLines lines;
    Profile& profile;
    std::vector<ProfileProblem> problems;
};

namespace {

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

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int code = errno;
        throw ToolError{"cannot read the profile " + path + ": " + std::strerror(code)};
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool isFolder(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// The profiles of a folder: its .json files, by name.
std::vector<std::string> profilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().extension() == ".json" && it->is_regular_file(ignored)) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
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

std::vector<ProfileProblem> checkProfile(const std::string& text, const std::string& file, Profile& profile) {
    profile = Profile();
    profile.file_ = file;
    std::vector<ProfileProblem> problems = ProfileReader(text, profile).read();
    profile.file_ = file;
    return problems;
}

std::vector<ProfileProblem> checkProfileFile(const std::string& path, Profile& profile) {
    return checkProfile(readText(path), path, profile);
}

Profile parseProfile(const std::string& text, const std::string& file) {
    Profile profile;
    std::vector<ProfileProblem> problems = checkProfile(text, file, profile);
    if (!problems.empty()) {
        std::string more = problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more: 'tavix profile --check " +
                                                     file + "' lists them)"
                                               : std::string();
        throw ToolError{"profile " + file + ": " + problems.front().text() + more};
    }
    return profile;
}

Profile loadProfile(const std::string& path) { return parseProfile(readText(path), path); }

std::string Profile::matchText() const {
    std::vector<std::string> parts;
    auto patterns = [](const std::vector<std::string>& list) {
        std::vector<std::string> each;
        for (const auto& pattern : list) each.push_back(inQuotes(pattern));
        return joined(each, " or ");
    };
    if (match_.simulator) parts.push_back(*match_.simulator ? "the simulated instrument" : "real instruments");
    if (!match_.serial.empty()) parts.push_back("serial " + patterns(match_.serial));
    for (int i = 0; i < 4; ++i) {
        if (!match_.texts[i].empty()) parts.push_back("text" + std::to_string(i) + " " + patterns(match_.texts[i]));
    }
    return joined(parts, ", ");
}

bool Profile::fits(InstrumentIdentity& identity, std::string& why) const {
    if (!match_.declared) {
        why = "it declares no match";
        return true;
    }
    std::vector<std::string> parts;
    auto fitting = [](const std::vector<std::string>& patterns, const std::string& text) -> const std::string* {
        for (const auto& pattern : patterns) {
            if (globMatches(pattern, text)) return &pattern;
        }
        return nullptr;
    };
    if (match_.simulator) {
        if (*match_.simulator != identity.simulator()) return false;
        parts.push_back(identity.simulator() ? "it is for the simulated instrument" : "it is for real instruments");
    }
    if (!match_.serial.empty()) {
        const auto& serial = identity.serial();
        const std::string* pattern = serial ? fitting(match_.serial, *serial) : nullptr;
        if (pattern == nullptr) return false;
        parts.push_back("serial " + *serial + " fits " + inQuotes(*pattern));
    }
    for (int i = 0; i < 4; ++i) {
        if (match_.texts[i].empty()) continue;
        const auto& versions = identity.versions();
        const std::string* pattern = versions ? fitting(match_.texts[i], (*versions)[static_cast<size_t>(i)]) : nullptr;
        if (pattern == nullptr) return false;
        parts.push_back("text" + std::to_string(i) + " " + inQuotes((*versions)[static_cast<size_t>(i)]) + " fits " + inQuotes(*pattern));
    }
    why = joined(parts, ", ");
    return true;
}

std::string profileTemplate(const std::string& name) {
    std::string roles;
    for (const RoleInfo& role : profileRoles()) {
        roles += std::string(roles.empty() ? "" : "; ") + role.name + " (a " + role.type + " field): " + role.description;
    }
    const std::vector<std::string> notes = {
        "An instrument profile of the tavix tool, to be filled in with what the instrument's values mean; "
        "'tavix profile --check FILE' says what is wrong with it, line by line.",
        "fields: every field of the tool, by its id (group.name: the neutral name the outputs use). A label "
        "or unit left empty keeps the neutral name and the unit the library gives; a field left so (or "
        "removed) labels nothing. The note of each says its type and what it is.",
        "A field may also give: scale (the value shown is the raw value times it), decimals (0 to 9), codes "
        "(names of raw values: {\"0\": \"off\", \"true\": \"on\"}), format (\"date-yyyymmdd\"), elements (labels "
        "of the two elements of a setting), range ([lowest, highest] the instrument accepts for a value one "
        "sets).",
        "roles: fields the tool relies on beyond showing them, as {\"moving\": \"systemStatus.out1\"}: " + roles + ".",
        "match: which instruments the profile is for when it lies in a folder of the search path "
        "(TAVIX_PROFILE, the user's folder, the installed one: 'tavix profile --help'), e.g. {\"serial\": "
        "\"TVX1*\", \"text2\": [\"2.*\", \"3.0.*\"], \"simulator\": false}: patterns with * ? and [...], "
        "compared without regard to case, against the serial and version texts 0 to 3 ('tavix info'); every "
        "member given must fit, of a list any one pattern. Without a match the profile serves any instrument "
        "that no profile's match fits.",
        "flash: {\"application\": {\"first\": \"0x00000000\", \"last\": \"0x0001FFFF\"}}, the addresses of the "
        "application's flash; 'tavix flash' refuses an image with a byte outside them.",
    };
    std::string text = "{\n  \"name\": " + inQuotes(name) + ",\n  \"description\": \"\",\n  \"note\": [\n";
    for (size_t i = 0; i < notes.size(); ++i) text += "    " + inQuotes(notes[i]) + (i + 1 < notes.size() ? ",\n" : "\n");
    text += "  ],\n  \"fields\": {";
    std::string group;
    const auto& table = fieldTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const FieldInfo& field = table[i];
        if (group != field.group) text += std::string(i == 0 ? "" : "\n") + "\n";
        group = field.group;
        std::string note = std::string(field.type) + (field.unit[0] ? std::string(", ") + field.unit : "") + ": " + field.description;
        text += "    " + inQuotes(fieldId(field)) + ": {\"label\": \"\", \"unit\": \"\", \"note\": " + inQuotes(note) + "}" +
                (i + 1 < table.size() ? ",\n" : "\n");
    }
    text += "  },\n  \"roles\": {}\n}\n";
    return text;
}

// ---- Choosing ----------------------------------------------------------------------

bool drivesSimulator(const GlobalOptions& options) {
    // Set by the tool's choice of backend (Backend.cpp): --sim, TAVIX_SIM=1,
    // the demo, or a build without a backend for real instruments.
    return options.sim;
}

std::vector<ProfileFolder> profileSearchPath() {
    std::vector<ProfileFolder> path;
    const char* variable = std::getenv("TAVIX_PROFILE");
    if (variable && *variable && isFolder(variable)) path.push_back({variable, "TAVIX_PROFILE"});
    std::string tool = toolFolder();
#if defined(_WIN32)
    const char* appData = std::getenv("APPDATA");
    if (appData && *appData) path.push_back({std::string(appData) + "\\tavix\\profiles", "user"});
    if (!tool.empty()) path.push_back({tool + "profiles", "installed"});
#else
    // XDG: a relative $XDG_CONFIG_HOME is to be ignored.
    std::string config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && xdg[0] == '/') config = xdg;
    else if (home && home[0] == '/') config = std::string(home) + "/.config";
    if (!config.empty()) path.push_back({config + "/tavix/profiles", "user"});
    if (!tool.empty()) {
        path.push_back({tool + "profiles", "installed"});
        std::filesystem::path shared = std::filesystem::path(tool + "../share/tavixconnect/profiles").lexically_normal();
        path.push_back({shared.string(), "installed"});
    }
#endif
    return path;
}

bool readsItsOwnProfile(const std::string& command, const std::vector<std::string>& words) {
    if (command != "profile") return false;
    for (const std::string& word : words) {
        if (word == "--") break;
        for (const char* option : {"--check", "--init"}) {
            if (word == option || word.rfind(std::string(option) + "=", 0) == 0) return true;
        }
    }
    return false;
}

Profile chooseProfile(const GlobalOptions& options, InstrumentIdentity* identity, std::string& note) {
    auto addNote = [&note](const std::string& text) { note += (note.empty() ? "" : "\n") + text; };
    if (options.profile) {
        if (*options.profile == "none") return Profile();
        Profile chosen = loadProfile(*options.profile);
        chosen.origin_ = "given with --profile";
        return chosen;
    }
    const char* variable = std::getenv("TAVIX_PROFILE");
    if (variable && *variable && !isFolder(variable)) {
        if (std::string(variable) == "none") return Profile();
        Profile chosen = loadProfile(variable);
        chosen.origin_ = "named by TAVIX_PROFILE";
        return chosen;
    }
    InstrumentIdentity noInstrument(drivesSimulator(options), nullptr, nullptr);
    InstrumentIdentity& instrument = identity ? *identity : noInstrument;
    std::optional<Profile> serving; // the first without a match
    std::vector<ProfileFolder> folders = profileSearchPath();
    for (const ProfileFolder& folder : folders) {
        for (const std::string& file : profilesIn(folder.path)) {
            Profile candidate;
            std::vector<ProfileProblem> problems;
            try {
                problems = checkProfileFile(file, candidate);
            } catch (const ToolError& unreadable) {
                addNote(unreadable.message + " (skipped)");
                continue;
            }
            if (!problems.empty()) {
                addNote("skipped the profile " + file + ": " + problems.front().text() + " ('tavix profile --check " + file +
                        "' says all)");
                continue;
            }
            std::string where = "found in the " + folder.kind + " folder " + folder.path;
            if (!candidate.match_.declared) {
                if (!serving) {
                    candidate.origin_ = where + ": it declares no match, and no profile's match fits";
                    serving = candidate;
                }
                continue;
            }
            std::string why;
            if (candidate.fits(instrument, why)) {
                candidate.origin_ = where + ": " + why;
                return candidate;
            }
        }
    }
    if (serving) return *serving;
    if (drivesSimulator(options)) {
        std::vector<std::string> paths;
        for (const ProfileFolder& folder : folders) paths.push_back(folder.path);
        addNote("no profile for the simulated instrument in " + joined(paths, ", ") + ": the output uses neutral names");
    }
    return Profile();
}

} // namespace tavix

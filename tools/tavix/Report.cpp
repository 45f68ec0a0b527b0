#include "Report.h"

#include "FieldTable.h"
#include "Format.h"
#include "Table.h"
#include "Terminal.h"

#include <cmath>

namespace tavix {

namespace {

std::string nameOf(const std::string& id) {
    size_t dot = id.find('.');
    return dot == std::string::npos ? id : id.substr(dot + 1);
}

// Decimals a calibrator unit shows at the instrument's resolution.
int unitDecimals(const std::string& unit) {
    if (unit == "mm") return 2;
    if (unit == "in" || unit == "cm") return 3;
    return -1;
}

std::string plainNumber(double value) {
    if (!std::isfinite(value)) return "-";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

std::string rawKey(const JsonValue& value) {
    if (value.isBool()) return value.asBool() ? "true" : "false";
    if (value.kind() == JsonValue::doubleValue) return plainNumber(value.asDouble());
    return value.dump(0);
}

std::string isoFromDateCode(long long code) {
    long long year = code / 10000, month = code / 100 % 100, day = code % 100;
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::string();
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", year, month, day);
    return text;
}

std::string showOne(const FieldLabel* f, const std::string& unit, const JsonValue& v, bool withUnit) {
    switch (v.kind()) {
    case JsonValue::nullValue: return "-";
    case JsonValue::stringValue: return v.asString().empty() ? "-" : v.asString();
    case JsonValue::boolValue: {
        if (f) {
            auto code = f->codes.find(rawKey(v));
            if (code != f->codes.end()) return code->second;
        }
        return v.asBool() ? "yes" : "no";
    }
    case JsonValue::arrayValue:
    case JsonValue::objectValue: return v.dump(0);
    default: break;
    }
    std::string key = rawKey(v);
    if (f) {
        auto code = f->codes.find(key);
        if (code != f->codes.end()) return code->second + " (" + key + ")";
        if (f->format == "date-yyyymmdd") {
            std::string iso = isoFromDateCode(v.asInt());
            if (!iso.empty()) return iso;
        }
    }
    std::string text;
    bool scaled = f && f->scale;
    int decimals = f && f->decimals >= 0 ? f->decimals : unitDecimals(unit);
    if (scaled || v.kind() == JsonValue::doubleValue) {
        double shown = scaled ? v.asDouble() * *f->scale : v.asDouble();
        text = decimals >= 0 ? formatFixed(shown, decimals) : plainNumber(shown);
    } else {
        text = key;
    }
    return withUnit && !unit.empty() ? text + " " + unit : text;
}

} // namespace

std::string Report::show(const Profile& profile, const std::string& id, const JsonValue& value, bool withUnit) {
    const FieldLabel* f = profile.field(id);
    std::string unit = profile.unit(id);
    if (!value.isArray()) return showOne(f, unit, value, withUnit);
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        std::string item = showOne(f, unit, value.at(i), false);
        if (f && i < f->elements.size()) item = f->elements[i] + ": " + item;
        text += (i ? ", " : "") + item;
    }
    if (value.size() == 0) text = "none";
    bool coded = f && !f->codes.empty();
    return withUnit && !unit.empty() && !coded && value.size() > 0 ? text + " " + unit : text;
}

std::string profileLine(const Profile& profile) {
    if (!profile.loaded()) return "labels: the neutral field names (no instrument profile; see 'tavix fields')";
    return "labels and units: instrument profile '" + profile.name() + "' (" + profile.file() + ")";
}

Report::Node& Report::current() {
    Node* node = &root;
    for (size_t index : path) node = &node->children[index];
    return *node;
}

Report& Report::add(const std::string& fieldId, JsonValue value) {
    current().children.push_back(Node{Node::Kind::value, fieldId, std::move(value), {}});
    return *this;
}

Report& Report::section(const std::string& containerId) {
    Node& parent = current();
    // A section named again continues where it was.
    for (size_t i = 0; i < parent.children.size(); ++i) {
        if (parent.children[i].kind == Node::Kind::section && parent.children[i].field == containerId) {
            path.push_back(i);
            return *this;
        }
    }
    parent.children.push_back(Node{Node::Kind::section, containerId, JsonValue(), {}});
    path.push_back(parent.children.size() - 1);
    return *this;
}

Report& Report::list(const std::string& containerId) {
    Node& parent = current();
    parent.children.push_back(Node{Node::Kind::list, containerId, JsonValue(), {}});
    path.push_back(parent.children.size() - 1);
    return *this;
}

Report& Report::row() {
    // A row ends the one before it.
    if (!path.empty() && current().kind == Node::Kind::row) path.pop_back();
    Node& parent = current();
    parent.children.push_back(Node{Node::Kind::row, "", JsonValue(), {}});
    path.push_back(parent.children.size() - 1);
    return *this;
}

Report& Report::end() {
    if (!path.empty() && current().kind == Node::Kind::row) path.pop_back();
    if (!path.empty()) path.pop_back();
    return *this;
}

Report& Report::done(const std::string& text) {
    actions.push_back(text);
    return *this;
}

Report& Report::note(const std::string& text) {
    notes.push_back(text);
    return *this;
}

Report& Report::warn(const std::string& text) {
    warningList.push_back(text);
    return *this;
}

void Report::collectIds(const Node& node, std::vector<std::string>& ids) const {
    for (const Node& child : node.children) {
        if (child.kind == Node::Kind::value) {
            bool seen = false;
            for (const auto& id : ids) seen = seen || id == child.field;
            if (!seen) ids.push_back(child.field);
        } else {
            collectIds(child, ids);
        }
    }
}

JsonValue Report::nodeJson(const Node& node) const {
    if (node.kind == Node::Kind::list) {
        JsonValue array = JsonValue::array();
        for (const Node& row : node.children) array.push(nodeJson(row));
        return array;
    }
    JsonValue object = JsonValue::object();
    for (const Node& child : node.children) {
        if (child.kind == Node::Kind::value) object.set(nameOf(child.field), child.value);
        else object.set(nameOf(child.field), nodeJson(child));
    }
    return object;
}

JsonValue Report::data() const { return nodeJson(root); }

JsonValue Report::json() const {
    JsonValue document = JsonValue::object();
    if (!actions.empty()) {
        document.set("ok", true);
        std::string text;
        for (const auto& action : actions) text += (text.empty() ? "" : "; ") + action;
        document.set("action", text);
    }
    JsonValue data = nodeJson(root);
    for (const auto& member : data.members()) document.set(member.first, member.second);
    if (!warningList.empty()) {
        JsonValue warnings = JsonValue::array();
        for (const auto& warning : warningList) warnings.push(warning);
        document.set("warnings", warnings);
    }
    document.set("profile", profile.loaded() ? JsonValue(profile.name()) : JsonValue());
    std::vector<std::string> ids;
    collectIds(root, ids);
    if (!ids.empty()) document.set("fields", profile.describe(ids));
    return document;
}

void Report::nodeText(const Node& node, const Terminal& term, std::string& out, int depth) const {
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    // Values first, as one aligned block; then the sections and lists in order.
    Fields values;
    bool anyValue = false;
    auto flushValues = [&]() {
        if (!anyValue) return;
        std::string block = values.render(term);
        size_t start = 0;
        while (start < block.size()) {
            size_t end = block.find('\n', start);
            out += indent + block.substr(start, end - start) + "\n";
            start = end + 1;
        }
        values = Fields();
        anyValue = false;
    };
    for (const Node& child : node.children) {
        if (child.kind == Node::Kind::value) {
            values.add(profile.label(child.field), show(profile, child.field, child.value));
            anyValue = true;
            continue;
        }
        flushValues();
        if (!out.empty() && out.back() == '\n' && depth == 0 && out.size() > 1 && out[out.size() - 2] != '\n') out += "\n";
        out += indent + term.bold(profile.label(child.field)) + "\n";
        if (child.kind == Node::Kind::section) {
            nodeText(child, term, out, depth + 1);
            continue;
        }
        // A list: a table whose columns are the fields of its rows.
        std::vector<std::string> columns;
        for (const Node& row : child.children) collectIds(row, columns);
        if (child.children.empty()) {
            out += indent + "  none\n";
            continue;
        }
        std::vector<std::string> headers;
        std::string align;
        for (const auto& id : columns) {
            std::string unit = profile.unit(id);
            headers.push_back(profile.label(id) + (unit.empty() ? "" : " (" + unit + ")"));
            const FieldInfo* info = findField(id);
            std::string type = info ? info->type : "";
            align += type.compare(0, 4, "uint") == 0 || type.compare(0, 3, "int") == 0 || type == "float64" ? 'r' : 'l';
        }
        Table table(headers, align);
        for (const Node& row : child.children) {
            std::vector<std::string> cells(columns.size(), "-");
            for (const Node& cell : row.children) {
                if (cell.kind != Node::Kind::value) continue;
                for (size_t c = 0; c < columns.size(); ++c) {
                    if (columns[c] == cell.field) cells[c] = show(profile, cell.field, cell.value, false);
                }
            }
            table.add(cells);
        }
        out += table.render(term, indent + "  ");
    }
    flushValues();
}

std::string Report::text(const Terminal& term) const {
    // What an action did comes first, then what it reports.
    std::string out;
    for (const auto& action : actions) out += action + "\n";
    std::string data;
    nodeText(root, term, data, 0);
    out += data;
    for (const auto& line : notes) out += term.dim(line) + "\n";
    if (!data.empty()) out += term.dim(profileLine(profile)) + "\n";
    return out;
}

void Report::print(Terminal& out, Terminal& err, bool asJson) const {
    out.write(asJson ? json().dump(2) + "\n" : text(out));
    out.flush();
    for (const auto& warning : warningList) err.line(err.yellow("warning: ") + warning);
}

} // namespace tavix

// A command's result, built once and rendered either as text or as JSON
// from the same data, so that the two cannot drift: ordered fields (by
// their id in the field table) with their values, grouped in sections and
// lists; what an action did; warnings.
//
// Text: each field under its profile label (its neutral name without a
// profile), the value shown with the profile's scale, code names and unit;
// sections under a heading, lists as tables. JSON: each field under its
// neutral name with the raw value, sections as objects, lists as arrays,
// and beside the data "profile" (its name or null) and "fields" (label,
// unit, scale and codes of every field present, by id).
#pragma once

#include "JsonValue.h"
#include "Profile.h"

#include <string>
#include <vector>

namespace tavix {

class Terminal;

class Report {
public:
    explicit Report(const Profile& profile) : profile(profile) {}

    // A field and its value, in the section or list row being built.
    Report& add(const std::string& fieldId, JsonValue value);
    // A section (an object under the container field `containerId`, e.g.
    // "report.settings"), until end().
    Report& section(const std::string& containerId);
    // A list of rows (an array under `containerId`); each row() starts one.
    Report& list(const std::string& containerId);
    Report& row();
    Report& end();

    // What an action did: printed as a line; in JSON "ok": true and "action".
    Report& done(const std::string& text);
    // A line of text output only (hints for people); not in JSON.
    Report& note(const std::string& text);
    // Printed on standard error as "warning: ..."; in JSON under "warnings".
    Report& warn(const std::string& text);

    JsonValue json() const;
    // The data alone, each field under its name (the field table's), without
    // "profile" and "fields": what the dashboard's feed carries to a page that
    // holds the profile itself.
    JsonValue data() const;
    std::string text(const Terminal& term) const;
    const std::vector<std::string>& warnings() const { return warningList; }

    // Writes the report: JSON on `out` when `json`, else text on `out` and
    // the warnings on `err`.
    void print(Terminal& out, Terminal& err, bool asJson) const;

    // The value of a field as text shows it (scale, codes, unit).
    static std::string show(const Profile& profile, const std::string& fieldId, const JsonValue& value, bool withUnit = true);

private:
    struct Node {
        enum class Kind { value, section, list, row } kind;
        std::string field; // field id (a value) or container id (a section or list)
        JsonValue value;
        std::vector<Node> children;
    };
    Node& current();
    void collectIds(const Node& node, std::vector<std::string>& ids) const;
    JsonValue nodeJson(const Node& node) const;
    void nodeText(const Node& node, const Terminal& term, std::string& out, int depth) const;

    const Profile& profile;
    Node root{Node::Kind::section, "", JsonValue(), {}};
    std::vector<size_t> path; // child indexes from the root to the node being built
    std::vector<std::string> actions;
    std::vector<std::string> notes;
    std::vector<std::string> warningList;
};

// Where text output says which labels it uses.
std::string profileLine(const Profile& profile);

} // namespace tavix

// Instrument profiles: a small JSON file that says what an instrument's
// values mean (labels, units, scales, code names, the ranges it accepts),
// which of its values the tool may rely on for waiting and loss counting,
// and the address range of its application flash. The tool invents none of
// this; without a profile every output uses the field table's neutral names.
// The format is documented in sim/profiles/README.md.
#pragma once

#include "Cli.h"
#include "JsonValue.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix {

struct FieldLabel {
    std::string label;
    std::string unit;
    std::optional<double> scale;   // shown value = raw value x scale
    int decimals = -1;             // decimals of the shown value (-1: as the number needs)
    std::map<std::string, std::string> codes; // raw value ("3", "true") -> name
    std::string format;            // "date-yyyymmdd": an integer 20240115 shown as 2024-01-15
    std::vector<std::string> elements; // labels of the elements of an array field
    std::optional<double> minimum, maximum; // what the instrument accepts for a value one sets
};

struct AddressRange {
    uint32_t first = 0;
    uint32_t last = 0;
};

class Profile {
public:
    // No profile: neutral names.
    Profile() = default;

    bool loaded() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    const std::string& file() const { return file_; }
    const std::string& description() const { return description_; }

    // What the profile says about a field (by id), or null.
    const FieldLabel* field(const std::string& id) const;
    // The text label of a field: the profile's, else its neutral name.
    std::string label(const std::string& id) const;
    // The unit of a field: the profile's, else the field table's ("" if none).
    std::string unit(const std::string& id) const;

    // The field that plays a role the tool needs ("moving", "calibrating",
    // "sequence"), or "" when the profile names none.
    std::string role(const std::string& name) const;

    const std::optional<AddressRange>& applicationRange() const { return application_; }

    // A number the user gives for a field the instrument is sent: within the
    // profile's range, if it has one; else a usage error naming the range.
    // `what` names the argument in the message.
    void checkRange(const std::string& id, double value, const std::string& what) const;
    // "0 to 7 (profile simulator)" or "".
    std::string rangeText(const std::string& id) const;

    // The JSON description of the fields with these ids, as reports carry it.
    JsonValue describe(const std::vector<std::string>& ids) const;

    friend Profile parseProfile(const std::string& text, const std::string& file);

private:
    std::string name_;
    std::string file_;
    std::string description_;
    std::map<std::string, FieldLabel> fields_;
    std::map<std::string, std::string> roles_;
    std::optional<AddressRange> application_;
};

// Reads a profile; a ToolError says what is wrong and where.
Profile loadProfile(const std::string& path);
Profile parseProfile(const std::string& text, const std::string& file);

// Roles the tool knows, with what each means to the tool.
struct RoleInfo {
    const char* name;
    const char* type; // the field type the role needs
    const char* description;
};
const std::vector<RoleInfo>& profileRoles();

// True when the tool drives the simulated instrument.
bool drivesSimulator(const GlobalOptions& options);

// The profile for this run: --profile FILE|none, else TAVIX_PROFILE, else
// the simulator's own profile when the tool drives the simulator (from the
// "profiles" folder beside the tool), else none. A note for the user (the
// simulator's profile missing) goes to `note`.
Profile chooseProfile(const GlobalOptions& options, std::string& note);

// Where the simulator's profile is looked for.
std::string simulatorProfilePath();

} // namespace tavix

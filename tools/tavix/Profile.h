// Instrument profiles: a small JSON file that says what an instrument's
// values mean (labels, units, scales, code names, the ranges it accepts),
// which of its values the tool may rely on for waiting and loss counting,
// and the address range of its application flash. The tool invents none of
// this; without a profile every output uses the field table's neutral names.
// The format is documented in sim/profiles/README.md.
#pragma once

#include "Cli.h"
#include "JsonValue.h"

#include <functional>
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

// Which instruments a profile is for (its "match"): every member it gives
// must fit; of a member's patterns, any one. Patterns are globs (* any run,
// ? one character, [a-z0-9] and [!...] sets, \ takes the next character as
// it is), compared without regard to ASCII case.
struct ProfileMatch {
    bool declared = false;
    std::optional<bool> simulator;          // true: the simulated instrument only; false: real ones only
    std::vector<std::string> serial;        // the serial, as 'tavix list' shows it
    std::vector<std::string> texts[4];      // version texts 0..3 (versions.text0..text3)
};

// What the tool learns of the instrument a command works with (the one
// --serial or --index chooses), each part when it is first asked for: the
// serial from the list of attached instruments, the version texts from a
// short connection. A part that cannot be read is absent.
class InstrumentIdentity {
public:
    using SerialReader = std::function<std::optional<std::string>()>;
    using VersionReader = std::function<std::optional<std::vector<std::string>>(const std::string& serial)>;
    InstrumentIdentity(bool simulator, SerialReader serial, VersionReader versions);

    bool simulator() const { return simulator_; }
    const std::optional<std::string>& serial();
    const std::optional<std::vector<std::string>>& versions();

private:
    bool simulator_;
    SerialReader readSerial_;
    VersionReader readVersions_;
    bool serialRead_ = false, versionsRead_ = false;
    std::optional<std::string> serial_;
    std::optional<std::vector<std::string>> versions_;
};

// Glob matching as a profile's "match" does it.
bool globMatches(const std::string& pattern, const std::string& text);
// What is wrong with a pattern, or "" when it is a good one.
std::string globProblem(const std::string& pattern);

// One thing wrong with a profile: where (the line of the JSON text, 0 when
// unknown) and what.
struct ProfileProblem {
    int line = 0;
    int column = 0; // a fault of the JSON text itself gives its column
    std::string message;
    std::string text() const; // "line 4: fields.probe.gain.scale must be a number"
};

class Profile {
public:
    // No profile: neutral names.
    Profile() = default;

    bool loaded() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    const std::string& file() const { return file_; }
    const std::string& description() const { return description_; }
    // Which instruments it is for; why the tool took it ("given with
    // --profile", "found in the user folder F: serial X fits "X*"").
    const ProfileMatch& match() const { return match_; }
    std::string matchText() const; // serial "TVX1*", text2 "2.*"; "" without a match
    const std::string& origin() const { return origin_; }
    // Whether the instrument fits the match (true without one); `why` says
    // what fitted.
    bool fits(InstrumentIdentity& identity, std::string& why) const;
    // The number of fields it labels (a label, unit, codes, ... given).
    size_t fieldCount() const { return fields_.size(); }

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

    friend class ProfileReader;
    friend std::vector<ProfileProblem> checkProfile(const std::string& text, const std::string& file, Profile& profile);
    friend Profile chooseProfile(const GlobalOptions& options, InstrumentIdentity* identity, std::string& note);

private:
    std::string name_;
    std::string file_;
    std::string description_;
    std::map<std::string, FieldLabel> fields_;
    std::map<std::string, std::string> roles_;
    std::optional<AddressRange> application_;
    ProfileMatch match_;
    std::string origin_;
};

// Reads a profile; a ToolError says what is wrong and where (the first
// thing; checkProfile finds them all).
Profile loadProfile(const std::string& path);
Profile parseProfile(const std::string& text, const std::string& file);
// Every problem of a profile's text, in the order of the text; what could be
// read goes to `profile`. A file that cannot be read is a ToolError.
std::vector<ProfileProblem> checkProfile(const std::string& text, const std::string& file, Profile& profile);
std::vector<ProfileProblem> checkProfileFile(const std::string& path, Profile& profile);

// The template of a profile: every field of the field table with its
// neutral name, an empty label and unit, and a "note" that says what it is;
// a "note" at the top that says how to fill it in.
std::string profileTemplate(const std::string& name);

// Roles the tool knows, with what each means to the tool.
struct RoleInfo {
    const char* name;
    const char* type; // the field type the role needs
    const char* description;
};
const std::vector<RoleInfo>& profileRoles();

// True when the tool drives the simulated instrument.
bool drivesSimulator(const GlobalOptions& options);

// The folders a profile is looked for in, in order: TAVIX_PROFILE when it
// names a folder; the user's (Windows: %APPDATA%\tavix\profiles, else
// $XDG_CONFIG_HOME/tavix/profiles, by default ~/.config/tavix/profiles); the
// installed ones (profiles/ beside the tool, as a build and the Windows
// distribution have it, and <prefix>/share/tavixconnect/profiles).
struct ProfileFolder {
    std::string path;
    std::string kind; // "TAVIX_PROFILE", "user", "installed"
};
std::vector<ProfileFolder> profileSearchPath();

// The profile for this run: --profile FILE|none, else TAVIX_PROFILE when it
// names a file (or none), else from the folders of the search path: the
// first profile whose match the instrument fits, else the first that
// declares no match, else none. `identity` is the instrument the command
// works with; without one (null) only a match on the simulator can fit.
// Notes for the user (a profile of the search path that was skipped, no
// profile for the simulator) go to `note`.
Profile chooseProfile(const GlobalOptions& options, InstrumentIdentity* identity, std::string& note);

// The command line runs a command that reads a profile file of its own
// ('profile --check FILE', 'profile --init FILE'): the run chooses none, so
// that a broken TAVIX_PROFILE can be checked.
bool readsItsOwnProfile(const std::string& command, const std::vector<std::string>& words);

// The identity of the instrument the options choose, read through the
// library (CommandsProfile.cpp).
InstrumentIdentity instrumentIdentity(const GlobalOptions& options);

} // namespace tavix

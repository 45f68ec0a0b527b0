// The one table of the fields the tool reports. Every output (text labels,
// JSON keys, CSV columns, the live view) names a value by its field: a
// neutral name that follows the public header (value1..value4, flag1,
// setting0..setting7, out1..out9, ...), its type, and a unit only where the
// library's interface itself fixes it (calibrator lengths in their unit,
// motor steps, the tool's own counts and times). What a value means to the
// instrument comes from an instrument profile (Profile.h), never from here.
//
// A field is known by its id, "group.name"; its JSON key is the name, and
// the group says which object of a report holds it. The groups of the data
// queries the protocol describes come from their table (TAVIXQueryTable.h)
// where this table keeps none of its own.
#pragma once

#include <string>
#include <vector>

namespace tavix {

struct FieldInfo {
    const char* group;
    const char* name;
    const char* type;        // bool, int16, int32, uint8, uint16, uint32, uint64, float64, text, date, object, array;
                             // "uint8[2]" and the like for fixed arrays, "text[]" for lists
    const char* unit;        // "" when the library's interface does not give one
    const char* description; // what the value is, in the library's terms
};

// Every field, grouped, in the order the documentation lists them.
const std::vector<FieldInfo>& fieldTable();

// The field with this id ("settings.setting4"), or null.
const FieldInfo* findField(const std::string& id);

std::string fieldId(const FieldInfo& field);

// The table as documentation: a Markdown page and a JSON array of
// {id, group, name, type, unit, description}.
std::string fieldTableMarkdown();
std::string fieldTableJson();

} // namespace tavix

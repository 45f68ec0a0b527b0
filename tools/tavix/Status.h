// The one table of the library's status names, and how the tool words a
// failed status for people.
#pragma once

#include <cstdint>
#include <string>

namespace tavix {

struct StatusInfo {
    int32_t code;
    const char* name;        // the TAVIXError name, e.g. "TAVIX_ERR_READ_TIMEOUT"
    const char* description; // what it means to the person at the bench
};

// The entry for a status, or null for a code the library does not define.
const StatusInfo* findStatus(int32_t code);

// "TAVIX_ERR_READ_TIMEOUT (-22): no response from the instrument in time".
// `deviceText` is the instrument's own text, appended for -305.
std::string describeStatus(int32_t code, const std::string& deviceText = std::string());

} // namespace tavix

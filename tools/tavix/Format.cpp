#include "Format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tavix {

// ---- Number formats ----------------------------------------------------------

std::string formatFixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string formatBytes(double bytes) {
    if (bytes < 1024.0) return formatFixed(bytes, 0) + " B";
    if (bytes < 1024.0 * 1024.0) return formatFixed(bytes / 1024.0, 1) + " KiB";
    return formatFixed(bytes / (1024.0 * 1024.0), 1) + " MiB";
}

std::string formatDuration(double seconds) {
    long long total = static_cast<long long>(std::max(0.0, seconds) + 0.5);
    char buffer[32];
    if (total >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", total / 60, total % 60);
    }
    return buffer;
}

std::string isoUtc(long long secondsSince1970) {
    std::time_t when = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &when);
#else
    gmtime_r(&when, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace tavix

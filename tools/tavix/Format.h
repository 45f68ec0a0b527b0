// Number and time formats shared by every output.
#pragma once

#include <cstdint>
#include <string>

namespace tavix {

std::string formatFixed(double value, int decimals);
// "4.0 KiB", "512 B".
std::string formatBytes(double bytes);
// "1:05" (minutes and seconds), "1:02:03" past an hour.
std::string formatDuration(double seconds);
// "2026-12-24T14:05:00Z" for a time in seconds since 1970.
std::string isoUtc(long long secondsSince1970);

} // namespace tavix

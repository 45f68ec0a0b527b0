// Fuzz target: what discovery reads out of the system's texts. The serial
// number of a device path (getSerialFromPath: the text between the second
// and the third '#', upper-cased, cut to the host's buffer), and the
// hardware-ID test (toUpper, containsMyDeviceID).
//
// Input: the length of the output buffer (a signed byte, so that zero and
// negative lengths come up), then the device path. The path is a C string,
// as the system hands it over; the output buffer is heap memory of exactly
// the given length, so that a write past it is caught.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "link/TAVIXLink.h"

using Link = TAVIXSystem::TAVIXLink;
using tavixfuzz::Input;

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string expectedSerial(const std::string& path, int length) {
    std::string serial;
    size_t at = 0;
    int hashes = 0;
    while (at < path.size() && hashes < 2) {
        if (path[at++] == '#') ++hashes;
    }
    if (hashes < 2) return serial;
    while (at < path.size() && path[at] != '#' && static_cast<int>(serial.size()) < length - 1)
        serial.push_back(upper(path[at++]));
    return serial;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const int length = static_cast<int8_t>(input.byte());
    size_t pathLength = 0;
    const uint8_t* rest = input.rest(pathLength);
    // Up to the first zero byte, as a C string ends.
    const std::string path(reinterpret_cast<const char*>(rest),
                           strnlen(reinterpret_cast<const char*>(rest), pathLength));

    if (length <= 0) {
        char guard = 0x5A;
        FUZZ_REQUIRE(Link::getSerialFromPath(path.c_str(), &guard, length) == &guard);
        FUZZ_REQUIRE(guard == 0x5A);
    } else {
        std::vector<char> output(static_cast<size_t>(length), 0x5A);
        FUZZ_REQUIRE(Link::getSerialFromPath(path.c_str(), output.data(), length) == output.data());
        const std::string expected = expectedSerial(path, length);
        FUZZ_REQUIRE(std::memcmp(output.data(), expected.c_str(), expected.size() + 1) == 0);
    }

    // The hardware-ID test upper-cases the text in place and looks for the
    // instrument's identifiers in it.
    std::string upperPath;
    for (char c : path) upperPath.push_back(upper(c));
    std::vector<char> text(path.c_str(), path.c_str() + path.size() + 1);
    std::vector<char> copy = text;
    Link::toUpper(copy.data());
    FUZZ_REQUIRE(std::string(copy.data()) == upperPath);
    const bool expectedMatch = upperPath.find("VID_04D8&PID_F656") != std::string::npos;
    FUZZ_REQUIRE(Link::containsMyDeviceID(text.data()) == expectedMatch);
    FUZZ_REQUIRE(std::string(text.data()) == upperPath);
    return 0;
}

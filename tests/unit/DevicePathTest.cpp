// What discovery reads from a device: the serial in its device path and the
// instrument's identifiers in its hardware ID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/TAVIXLink.h"

using Link = TAVIXSystem::TAVIXLink;

namespace {

const char* const classSuffix = "#{45c1e5e3-fe1e-49aa-839a-54c13c706052}";

std::string serialOf(const std::string& path, int length) {
    char out[80];
    std::memset(out, 0x7E, sizeof out);
    char* result = Link::getSerialFromPath(path.c_str(), out, length);
    EXPECT_EQ(result, out);
    if (length <= 0) {
        EXPECT_EQ(out[0], 0x7E) << "nothing may be written";
        return "<untouched>";
    }
    EXPECT_EQ(out[length], 0x7E) << "written beyond the length";
    return std::string(out);
}

} // namespace

TEST(DevicePathTest, SerialIsTheThirdFieldInUpperCase) {
    struct Case {
        std::string path;
        int length;
        std::string serial;
    };
    const std::string prefix = "\\\\?\\usb#vid_04d8&pid_f656#";
    const Case cases[] = {
        {prefix + "ab12cd" + classSuffix, 50, "AB12CD"},
        {prefix + "Tv-9_x" + classSuffix, 50, "TV-9_X"},  // only a..z change
        {prefix + "ab12cd", 50, "AB12CD"},                // the path may end behind the serial
        {prefix + "ab12cd" + classSuffix, 4, "AB1"},      // cut to length-1
        {prefix + "ab12cd" + classSuffix, 1, ""},         // just the terminator
        {prefix + "ab12cd" + classSuffix, 0, "<untouched>"},
        {prefix + "ab12cd" + classSuffix, -5, "<untouched>"},
        {"usb#vid_04d8&pid_f656", 50, ""},                // fewer than two '#'
        {"no hashes at all", 50, ""},
        {"", 50, ""},
        {prefix + "#tail", 50, ""},                       // a '#' right behind the second
        {prefix, 50, ""},                                 // nothing behind the second
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serialOf(c.path, c.length), c.serial) << c.path << " / " << c.length;
    }
}

TEST(DevicePathTest, SixtyCharacterSerialFitsItsBuffer) {
    std::string serial(60, 'q');
    EXPECT_EQ(serialOf("usb#vid#" + serial + classSuffix, 50), std::string(49, 'Q'));
}

TEST(DevicePathTest, HardwareIdMatchesTheInstrumentIgnoringCase) {
    struct Case {
        const char* id; // first entry of the list
        bool match;
    };
    const Case cases[] = {
        {"USB\\VID_04D8&PID_F656&REV_0100", true},
        {"usb\\vid_04d8&pid_f656", true},
        {"USB\\VID_04D8&PID_F657", false},
        {"USB\\VID_1234&PID_0001", false},
        {"VID_04D8 PID_F656", false},
        {"", false},
    };
    for (const Case& c : cases) {
        char text[64] = {};
        std::strcpy(text, c.id);
        EXPECT_EQ(Link::containsMyDeviceID(text), c.match) << c.id;
    }
    // Only the first entry of the list takes part; it is upper-cased in place.
    char list[64] = "usb\\vid_1234\0USB\\VID_04D8&PID_F656\0";
    EXPECT_FALSE(Link::containsMyDeviceID(list));
    EXPECT_STREQ(list, "USB\\VID_1234");
}

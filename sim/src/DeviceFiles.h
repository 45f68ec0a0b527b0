// Device paths as real files. Every device gets a file in a folder of its own
// inside one private folder of the process, so that the library opens a
// device path exactly as it opens a device, and WinUsb_Initialize can tell
// from the opened handle which device it is.
#pragma once

#include <cstdint>
#include <string>

#include "os/WinTypes.h"

namespace tavixsim {

// What identifies an opened file: device and inode on POSIX, volume serial
// and file index on Windows.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool valid = false;
    bool operator==(const FileIdentity& other) const {
        return valid && other.valid && volume == other.volume && index == other.index;
    }
};

// A new, empty folder for one device inside the private folder (created on
// first use and removed with everything in it at process exit). Its path
// ends with the separator and contains no '#'. Empty on failure.
std::string newDeviceFolder();
// Creates (or truncates) the file and reads its identity.
bool createDeviceFile(const std::string& path, FileIdentity& identity);
// Removes the file. False when the system keeps it because it is open (on
// Windows a file opened without delete sharing cannot be removed).
bool removeDeviceFile(const std::string& path);
// Removes a device folder made by newDeviceFolder, with what is left in it.
void removeDeviceFolder(const std::string& folder);
// Identity of the file behind an opened handle (on POSIX the handle is the
// file descriptor).
bool identifyHandle(HANDLE handle, FileIdentity& identity);
// The characters a serial may not hold because they cannot be part of a
// file name here.
bool isUsableInFileName(const std::string& text);

} // namespace tavixsim

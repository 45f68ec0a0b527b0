// Device paths as real files. The library reads an instrument's serial from
// its device path (between the second and the third '#') and opens the path
// as it opens a device; WinUsb_Initialize then reads from the opened file
// where the instrument sits. The files live in one private folder of the
// process, under $XDG_RUNTIME_DIR (a per-user folder that only its user can
// enter) or else the temporary folder, one subfolder per place on the bus:
//
//   <private>/1-4/usb#vid_04d8&pid_f656#<SERIAL>#{45c1e5e3-fe1e-49aa-839a-54c13c706052}
//
// A file's contents follow from its path, so it is written once and then
// only read. The folder is removed when the process ends; a process that
// ended without that (a crash, a kill) leaves it behind, and the next one
// removes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "UsbCore.h"
#include "standin/PrivateFolder.h"

namespace tavixusb {

namespace {

const char folderPrefix[] = "tavixconnect-";
const char interfaceClassText[] = "{45c1e5e3-fe1e-49aa-839a-54c13c706052}";
const char contentsHeader[] = "TAVIXConnect device path\n";
// No device path file is longer than this.
const size_t contentsCapacity = 512;

// The user's folder for the backend's device path files (userFolder): one
// private folder per process goes in it.
std::string baseFolder(std::string& why) { return tavixstandin::userFolder("tavixconnect", why); }

// The folder lives as long as the process; its destructor runs at exit and
// takes the device path files with it.
tavixstandin::PrivateFolder& privateFolder() {
    static tavixstandin::PrivateFolder folder(folderPrefix, baseFolder);
    return folder;
}

// A serial as it may stand in a file name and between two '#'.
std::string fileNameSerial(const std::string& serial) {
    std::string name;
    for (char c : serial) {
        unsigned char u = static_cast<unsigned char>(c);
        name += (u < 0x20 || u >= 0x7F || c == '/' || c == '#') ? '_' : (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    }
    return name.substr(0, 64);
}

std::string contentsFor(const InstrumentRecord& record) {
    return std::string(contentsHeader) + "location=" + locationText(record.location) + "\nserial=" + record.serial + "\n";
}

bool writeWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string devicePathFor(const InstrumentRecord& record) {
    const std::string& root = privateFolder().path();
    if (root.empty()) return std::string();
    std::string folder = root + locationText(record.location);
    std::string path = folder + "/usb#vid_04d8&pid_f656#" + fileNameSerial(record.serial) + "#" + interfaceClassText;
    if (access(path.c_str(), F_OK) == 0) return path;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    // Written beside and renamed into place, so that a thread opening the
    // path never sees half of it.
    std::string temporary = folder + "/.new-XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) return std::string();
    bool written = writeWhole(fd, contentsFor(record));
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return std::string();
    }
    return path;
}

bool readDevicePath(int fd, Location& location, std::string& serial) {
    if (fd < 0) return false;
    char buffer[contentsCapacity + 1];
    ssize_t length = pread(fd, buffer, contentsCapacity, 0);
    if (length <= 0) return false;
    std::string text(buffer, static_cast<size_t>(length));
    const std::string header = contentsHeader;
    if (text.compare(0, header.size(), header) != 0) return false;
    auto field = [&text](const std::string& name, std::string& value) {
        size_t at = text.find("\n" + name + "=");
        if (at == std::string::npos) return false;
        at += name.size() + 2;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        value = text.substr(at, end - at);
        return true;
    };
    std::string where;
    return field("location", where) && field("serial", serial) && parseLocation(where, location);
}

} // namespace tavixusb

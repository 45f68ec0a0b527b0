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
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "UsbCore.h"

namespace tavixusb {

namespace {

const char folderPrefix[] = "tavixconnect-";
const char interfaceClassText[] = "{45c1e5e3-fe1e-49aa-839a-54c13c706052}";
const char contentsHeader[] = "TAVIXConnect device path\n";
// No device path file is longer than this.
const size_t contentsCapacity = 512;

bool processIsGone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The owner's process id in a private folder's name (tavixconnect-<pid>-...),
// 0 when the name is not one of ours.
long ownerOf(const std::string& name) {
    const size_t prefix = sizeof folderPrefix - 1;
    if (name.compare(0, prefix, folderPrefix) != 0) return 0;
    long pid = 0;
    size_t at = prefix;
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000; ++at) pid = pid * 10 + (name[at] - '0');
    return at < name.size() && name[at] == '-' ? pid : 0;
}

// Removes a private folder: its place folders and their files.
void removeTree(const std::string& folder, int depth) {
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder + "/" + name;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (depth > 0) removeTree(path, depth - 1);
            } else {
                unlink(path.c_str());
            }
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

void removeAbandonedFolders(const std::string& base) {
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
        long pid = ownerOf(entry->d_name);
        if (pid > 0 && pid != static_cast<long>(getpid()) && processIsGone(pid)) abandoned.push_back(base + entry->d_name);
    }
    closedir(dir);
    for (const std::string& folder : abandoned) removeTree(folder, 1);
}

std::string baseFolder() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || value[0] != '/') continue;
        std::string base = value;
        // The library finds the serial by counting '#' in the path.
        if (base.find('#') != std::string::npos) continue;
        struct stat info;
        if (stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || access(base.c_str(), W_OK | X_OK) != 0) continue;
        if (base.back() != '/') base += '/';
        return base;
    }
    return "/tmp/";
}

class PrivateFolder {
public:
    const std::string& path() {
        std::call_once(made, [this] {
            std::string base = baseFolder();
            removeAbandonedFolders(base);
            std::string pattern = base + folderPrefix + std::to_string(getpid()) + "-XXXXXX";
            if (mkdtemp(&pattern[0]) != nullptr) folder = pattern;
        });
        return folder;
    }
    ~PrivateFolder() {
        if (!folder.empty()) removeTree(folder, 1);
    }

private:
    std::once_flag made;
    std::string folder;
};

PrivateFolder& privateFolder() {
    static PrivateFolder folder;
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
    std::string folder = root + "/" + locationText(record.location);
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

#include "StateFile.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tavixsim {

namespace {

const char stateHeader[] = "tavix simulator state 1";

std::string environment(const char* name) {
#if defined(_WIN32)
    // The process environment, also when the tool set it after this
    // library's runtime was started.
    char value[1024];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
#else
    const char* value = std::getenv(name);
    return value ? value : "";
#endif
}

std::string defaultPath() {
    std::string base = environment("XDG_RUNTIME_DIR");
    fs::path folder;
    std::error_code error;
    if (!base.empty() && fs::is_directory(base, error)) {
        folder = fs::path(base) / "tavix-sim";
    } else {
        // The temporary folder is shared: a folder per user.
#if defined(_WIN32)
        std::string user = environment("USERNAME");
#else
        std::string user = std::to_string(static_cast<long>(getuid()));
#endif
        folder = fs::temp_directory_path(error) / ("tavix-sim-" + (user.empty() ? std::string("user") : user));
    }
    return (folder / "state.txt").string();
}

// A lock held while the file is rewritten: a folder beside it, which only
// one process can create. A lock older than 10 s is left over from a process
// that died and is taken over.
class FileLock {
public:
    explicit FileLock(const std::string& path) : folder(path + ".lock") {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            std::error_code error;
            if (fs::create_directory(folder, error)) {
                held = true;
                return;
            }
            auto age = fs::file_time_type::clock::now() - fs::last_write_time(folder, error);
            if (!error && age > std::chrono::seconds(10)) fs::remove(folder, error);
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FileLock() {
        std::error_code error;
        if (held) fs::remove(folder, error);
    }
    bool held = false;

private:
    fs::path folder;
};

std::string unique() {
#if defined(_WIN32)
    return std::to_string(GetCurrentProcessId());
#else
    return std::to_string(static_cast<long>(getpid()));
#endif
}

} // namespace

const std::string& stateFilePath() {
    static const std::string path = [] {
        std::string value = environment("TAVIX_SIM_STATE");
        if (value.empty() || value == "off" || value == "0") return std::string();
        if (value == "auto" || value == "on" || value == "1") return defaultPath();
        return value;
    }();
    return path;
}

// The file: a header line, then for each instrument "[SERIAL]" and its lines.
std::map<std::string, std::string> readStateFile(const std::string& path) {
    std::map<std::string, std::string> sections;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != stateHeader) return sections;
    std::string serial;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            serial = line.substr(1, line.size() - 2);
            sections[serial];
        } else if (!serial.empty()) {
            sections[serial] += line + "\n";
        }
    }
    return sections;
}

bool mergeIntoStateFile(const std::string& path, const std::map<std::string, std::string>& sections) {
    std::error_code error;
    fs::path target(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
    FileLock lock(path);
    if (!lock.held) return false;
    std::map<std::string, std::string> all = readStateFile(path);
    for (const auto& section : sections) all[section.first] = section.second;
    std::string temporary = path + ".new." + unique();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << stateHeader << "\n";
        for (const auto& section : all) out << "[" << section.first << "]\n" << section.second;
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, target, error);
    if (!error) return true;
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
}

bool removeStateFile(const std::string& path) {
    FileLock lock(path);
    std::error_code error;
    fs::remove(path, error);
    return !fs::exists(path, error);
}

} // namespace tavixsim

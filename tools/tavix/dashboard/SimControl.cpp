#include "SimControl.h"

#include <map>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace tavix {
namespace dashboard {

namespace {

#if defined(_WIN32)
void* simulatorProc(const char* name) {
    // Loaded with the stand-ins from the simulator's folder (useSimulator).
    HMODULE module = GetModuleHandleA("tavixsim.dll");
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
#else
void* simulatorProc(const char* name) {
    static void* module = [] {
        // The copy beside the tool, which the stand-ins use too (the loader
        // hands out the one already loaded).
        char path[PATH_MAX] = {0};
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string file = "libtavixsim.so";
        if (n > 0) {
            std::string self(path, static_cast<size_t>(n));
            file = self.substr(0, self.find_last_of('/') + 1) + file;
        }
        return dlopen(file.c_str(), RTLD_NOW);
    }();
    return module ? dlsym(module, name) : nullptr;
}
#endif

template <typename Proc>
void lookUp(Proc& proc, const char* name) {
    proc = reinterpret_cast<Proc>(simulatorProc(name));
}

// Ids of instruments unplugged from here: an unplugged one may no longer be
// found by its serial.
std::mutex idsLock;
std::map<std::string, int> unpluggedIds;

} // namespace

SimControl::SimControl() {
    lookUp(findProc, "tavixsim_find");
    lookUp(unplugProc, "tavixsim_unplug");
    lookUp(replugProc, "tavixsim_replug");
    if (findProc == nullptr || replugProc == nullptr) unplugProc = nullptr;
}

int SimControl::unplug(const std::string& serial) {
    if (!available()) return -1;
    int id = findProc(serial.c_str());
    if (id < 0) return -1;
    {
        std::lock_guard<std::mutex> guard(idsLock);
        unpluggedIds[serial] = id;
    }
    return unplugProc(id);
}

int SimControl::replug(const std::string& serial) {
    if (!available()) return -1;
    int id = findProc(serial.c_str());
    if (id < 0) {
        std::lock_guard<std::mutex> guard(idsLock);
        auto it = unpluggedIds.find(serial);
        if (it == unpluggedIds.end()) return -1;
        id = it->second;
    }
    return replugProc(id);
}

} // namespace dashboard
} // namespace tavix

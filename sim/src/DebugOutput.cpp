// Debugger output. On POSIX the simulator is the process's debugger: the
// library's platform layer finds OutputDebugStringA here and the text is
// kept until a test takes it. On Windows the text goes to the system.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "tavixsim.h"

namespace {

#if !defined(_WIN32)
// Beyond this the oldest text is dropped, so a process that never takes
// its output does not grow without bound.
const size_t debugCapacity = 1 << 20;

std::mutex debugMutex;
std::string debugText;
#endif

} // namespace

extern "C" {

#if !defined(_WIN32)
TAVIXSIM_API void OutputDebugStringA(const char* text) {
    if (text == nullptr) return;
    int saved = errno;
    {
        std::lock_guard<std::mutex> lock(debugMutex);
        debugText += text;
        if (debugText.size() > debugCapacity) debugText.erase(0, debugText.size() - debugCapacity / 2);
    }
    errno = saved;
}
#endif

int tavixsim_take_debug_output(char* text, int length) {
    std::string taken;
#if !defined(_WIN32)
    {
        std::lock_guard<std::mutex> lock(debugMutex);
        taken.swap(debugText);
    }
#endif
    if (text == nullptr || length <= 0) return static_cast<int>(taken.size());
    size_t n = std::min(taken.size(), static_cast<size_t>(length - 1));
    std::memcpy(text, taken.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

} // extern "C"

#include "ChildProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tavixtest {

#if defined(_WIN32)

std::string toolPath() {
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1) + "tavix.exe";
}

namespace {

// Quoting by the rules the C runtime uses to split a command line.
std::string quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

void drain(HANDLE pipe, std::string* into) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into->append(buffer, got);
}

// Whatever a child that never started wrote before it died (Wine's loader
// says why it gave up on standard error), without waiting for more.
std::string leftOver(HANDLE pipe) {
    std::string text;
    char buffer[4096];
    DWORD available = 0, got = 0;
    while (text.size() < 16384 && PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

// Wine starts a child as a Unix process of its own that then registers with
// the prefix's server; when that process dies before it has registered,
// CreateProcess fails with ERROR_INTERNAL_ERROR (1359), and with the
// resource errors when the host is short of memory or processes for a
// moment. scripts/wine-run.sh removes the known cause (the address of the
// shared user data taken by the loader's heap); a start that fails all the
// same is Wine's. The child's program never ran, so starting it again is
// safe.
bool transientStartFailure(DWORD error) {
    return error == ERROR_INTERNAL_ERROR || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES;
}

constexpr int startAttempts = 4;

} // namespace

ChildResult runChild(const std::string& program, const std::vector<std::string>& args, double deadlineSeconds) {
    ChildResult result;
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    std::string line = quote(program);
    for (const std::string& arg : args) line += " " + quote(arg);

    HANDLE outRead = nullptr, errRead = nullptr;
    PROCESS_INFORMATION process = {};
    std::string failures;
    for (int attempt = 1;; ++attempt) {
        HANDLE outWrite = nullptr, errWrite = nullptr;
        outRead = errRead = nullptr;
        if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
            for (HANDLE h : {outRead, outWrite}) {
                if (h) CloseHandle(h);
            }
            result.err = failures + "CreatePipe failed: " + std::to_string(GetLastError());
            return result;
        }
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul =
            CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

        // CreateProcess may write to the command line, so each attempt has its own copy.
        std::vector<char> commandLine(line.begin(), line.end());
        commandLine.push_back('\0');
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nul;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        process = {};
        BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
        DWORD error = started ? 0 : GetLastError();
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
        if (started) break;

        std::string said = leftOver(errRead) + leftOver(outRead);
        CloseHandle(outRead);
        CloseHandle(errRead);
        std::string failure = "CreateProcess failed: " + std::to_string(error) + " (attempt " +
                              std::to_string(attempt) + " of " + std::to_string(startAttempts) + ")";
        if (!said.empty()) failure += "; the child wrote: " + said;
        failures += failure + "\n";
        if (!transientStartFailure(error) || attempt == startAttempts) {
            result.err = failures;
            return result;
        }
        // Said on the test program's own output, so that a run that needed
        // another attempt shows it in the test log.
        std::fprintf(stderr, "runChild: %s: %s; starting it again\n", program.c_str(), failure.c_str());
        std::fflush(stderr);
        Sleep(static_cast<DWORD>(100 * attempt));
    }

    std::thread outReader(drain, outRead, &result.out);
    std::thread errReader(drain, errRead, &result.err);
    DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(deadlineSeconds * 1000));
    if (waited != WAIT_OBJECT_0) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = result.timedOut ? -1 : static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // The pipes end with the child (the tool starts no processes of its own).
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    return result;
}

#else

std::string toolPath() {
    char path[4096] = {0};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
    return self.substr(0, self.find_last_of('/') + 1) + "tavix";
}

ChildResult runChild(const std::string& program, const std::vector<std::string>& args, double deadlineSeconds) {
    ChildResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        result.err = "pipe failed";
        return result;
    }
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "fork failed";
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int openPipes = 2;
    while (openPipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                into[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    if (result.timedOut) kill(pid, SIGKILL);
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut) result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

#endif

void setEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
#else
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
#endif
}

} // namespace tavixtest

// Runs the built tool as a child process with a hard deadline: its output
// is collected, and a child that outlives the deadline is killed, so no test
// can hang on it. Under Wine, a start that failed before the tool ran (the
// new process died while it was being made) is tried again, a few times,
// each said on standard error as a line that begins "runChild: ".
#pragma once

#include <string>
#include <vector>

namespace tavixtest {

struct ChildResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The tool beside the running test program ("tavix" or "tavix.exe").
std::string toolPath();

ChildResult runChild(const std::string& program, const std::vector<std::string>& args, double deadlineSeconds);

// Sets (or, with "", clears) a variable of this process's environment, which
// the children started afterwards inherit.
void setEnvironment(const std::string& name, const std::string& value);

} // namespace tavixtest

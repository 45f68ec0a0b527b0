// The simulated instruments' state between processes, like instruments that
// stay on the desk: each instrument's state (Firmware::saveState) is kept in
// one state file, by serial.
//
// Off unless asked for, so that programs that link the simulator (the
// library's own tests among them) behave the same in every run:
//   TAVIX_SIM_STATE unset, empty or "off"  no state file
//   TAVIX_SIM_STATE=auto (or "on")         the default file: tavix-sim/state.txt
//                                          in $XDG_RUNTIME_DIR, else in the
//                                          temporary folder (a folder per user)
//   TAVIX_SIM_STATE=PATH                   that file
// The state is read when an instrument is attached and written when the
// process ends. Several processes may end at once: the file is rewritten
// under a lock (a lock folder beside it) and replaced by a rename, so a
// reader sees either the old or the new file, and each process's
// instruments are merged into what the others wrote.
#pragma once

#include <map>
#include <string>

namespace tavixsim {

// The state file in use, "" when the state is not kept.
const std::string& stateFilePath();

// The saved state of every instrument in the file, by serial (empty when
// there is no file or it holds nothing readable).
std::map<std::string, std::string> readStateFile(const std::string& path);

// Replaces the sections of these serials in the file (the others stay).
bool mergeIntoStateFile(const std::string& path, const std::map<std::string, std::string>& sections);

// Removes the file. True when it is gone.
bool removeStateFile(const std::string& path);

} // namespace tavixsim

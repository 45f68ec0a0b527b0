// The simulated instruments' state between processes, like instruments that
// stay on the desk: each instrument's state (Firmware::saveState) is kept in
// one state file, by serial.
//
// Off unless asked for, so that programs that link the simulator (the
// library's own tests among them) behave the same in every run:
//   TAVIX_SIM_STATE unset, empty or "off"  no state file
//   TAVIX_SIM_STATE=auto (or "on")         the default file state.txt in the
//                                          user's folder tavix-sim
//                                          (userFolder: $XDG_RUNTIME_DIR/
//                                          tavix-sim, else tavix-sim-<uid> in
//                                          the temporary folder)
//   TAVIX_SIM_STATE=PATH                   that file
// The state is read when an instrument is attached and written when the
// process ends. Several processes may end at once: the file is rewritten
// under a lock (a lock taken on the file <state file>.lock, which the system
// lets go of when its holder ends, however it ends) and replaced by a rename,
// so a reader sees either the old or the new file, and each process's
// instruments are merged into what the others wrote.
//
// The file holds what the user's instruments keep, so it is the user's
// alone: written with mode 0600 through a new file that no link can stand in
// for, and read only when it is a file of this user's that no one else may
// write (not a link).
#pragma once

#include <map>
#include <string>

namespace tavixsim {

// The state file in use, "" when the state is not kept (also when the
// default file's folder cannot be used: that is said once on standard error).
const std::string& stateFilePath();

// The default state file: state.txt in the user's folder tavix-sim ("" and
// why not when the folder cannot be used).
std::string defaultStateFile(std::string& why);

// The saved state of every instrument in the file, by serial (empty when
// there is no file or it holds nothing readable). A file that is there but
// is not read (a link, another user's, a file others may write) gives
// nothing, and `why` says why.
std::map<std::string, std::string> readStateFile(const std::string& path, std::string& why);

// Replaces the sections of these serials in the file (the others stay).
// False, with `why`, when the file could not be written.
bool mergeIntoStateFile(const std::string& path, const std::map<std::string, std::string>& sections, std::string& why);

// Removes the file. True when it is gone.
bool removeStateFile(const std::string& path, std::string& why);

// Says on standard error what became of the state, for a `why` of one of the
// above ("" says nothing).
void reportStateProblem(const std::string& why);

} // namespace tavixsim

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

#include <functional>
#include <map>
#include <string>
#include <vector>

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

// ---- One process at a time holds an instrument
//
// Where the state is kept, a simulated instrument is one device for all of
// the user's processes, as a real instrument is: one process has it open at
// a time, reads its state when it opens it (its last holder may have changed
// it) and saves it when it lets go of it, so that no other process's end
// writes over what the holder did. The hold is a lock on the file
// <state file>.<serial>.held, which also names the holder (its process id
// and command line); the system lets go of it when the holder ends, however
// it ends.

// Takes the hold on `serial` for this process, or counts one more opening
// where this process holds it already. True, with `fresh` set when the hold
// was just taken; false when another process holds the instrument, with
// `holder` naming it. A hold that cannot be taken for another reason (the
// file cannot be made) is said on standard error, and the instrument opens.
bool holdInstrument(const std::string& path, const std::string& serial, bool& fresh, std::string& holder);

// One opening less; with the last one the instrument's state (what `state`
// gives) is saved in the state file and the hold let go of.
void letGoOfInstrument(const std::string& path, const std::string& serial, const std::function<std::string()>& state);

// The process that holds `serial` ("process 1234 (tavix monitor)"), "" when
// no other process does.
std::string instrumentHolder(const std::string& path, const std::string& serial);

// The serials this process holds.
std::vector<std::string> heldInstruments();

// Says on standard error what became of the state, for a `why` of one of the
// above ("" says nothing).
void reportStateProblem(const std::string& why);

} // namespace tavixsim

// Folders of this user's own, for the files the stand-ins and the simulator
// keep (device files, the simulator's state). A shared folder (the temporary
// folder) is written to by every user, so nothing there is taken on trust:
//
//   userFolder       the user's folder for one kind of file, made when
//                    missing and checked without following a link before
//                    anything goes in it;
//   PrivateFolder    a folder of the process's own inside a user folder,
//                    removed with everything in it when the process ends. A
//                    process that ended without that (a crash, a kill) leaves
//                    its folder behind; the next process that makes one
//                    removes it, knowing it by the owner's id in its name.
//                    Only the user folder is searched for such leftovers, and
//                    the removal never follows a link.
#pragma once

#include <mutex>
#include <string>

namespace tavixstandin {

// The user's folder for the files of `kind`, ending with the separator:
// <XDG_RUNTIME_DIR>/<kind> where XDG_RUNTIME_DIR names a folder of this
// user's that no one else may enter, else <temporary folder>/<kind>-<uid>
// ($TMPDIR where it is an absolute path, else /tmp; on Windows the user's
// temporary folder, and the user's name for the uid). Folders whose path
// holds a '#' are passed over (the library finds the serial by counting '#'
// in a device path). Empty, with `why` saying what is wrong, when the folder
// cannot be used.
std::string userFolder(const std::string& kind, std::string& why);

// The same rule for the folder `name` inside `base`. On POSIX it is made with
// mode 0700 when missing, then opened without following a link and checked:
// a folder, owned by this user, that no one else may enter. A folder of this
// user's that others could read but never write is closed to them (mode
// 0700); one that others may write to, a link, a file, or a folder of another
// user is refused. `base` itself must be closed to others' writes or have its
// sticky bit (as /tmp has), so that no one else can move the folder away.
std::string userFolderIn(const std::string& base, const std::string& name, std::string& why);

class PrivateFolder {
public:
    // `prefix` names the stand-in's folders; `chooseBase` gives the user
    // folder they go in (ending with the separator), or "" and why not.
    PrivateFolder(const char* prefix, std::string (*chooseBase)(std::string& why))
        : prefix(prefix), chooseBase(chooseBase) {}
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // The folder, ending with the separator; empty when it cannot be made
    // (said once on standard error).
    const std::string& path();

private:
    std::string make() const;
    void removeAbandoned(const std::string& base) const;

    const char* const prefix;
    std::string (*const chooseBase)(std::string& why);
    std::once_flag made;
    std::string folder;
};

// Removes the files directly inside `folder`, and the folders `depth`
// levels down with theirs, then the folder itself (with or without the
// separator at its end). A link is removed as a link: what it points to is
// never entered.
void removeTree(const std::string& folder, int depth);

// The owner's process id in a private folder's name (<prefix><id>-...), 0
// when the name is not one of `prefix` or its id has more digits than any
// process id.
unsigned long ownerOf(const std::string& name, const std::string& prefix);

} // namespace tavixstandin

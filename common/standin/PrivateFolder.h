// A folder of the process's own for the device files a stand-in makes (a
// device path is a real file, so that the library opens it as it opens a
// device). It is made on first use, inside a base folder the stand-in
// chooses, under the name <prefix><process id>-<unique part>, and removed
// with everything in it when the process ends. A process that ended
// without that (a crash, a kill) leaves its folder behind; the next process
// that makes one removes it, knowing it by the owner's id in its name.
#pragma once

#include <mutex>
#include <string>

namespace tavixstandin {

class PrivateFolder {
public:
    // `prefix` names the stand-in's folders; `chooseBase` gives the folder
    // they go in, ending with the separator.
    PrivateFolder(const char* prefix, std::string (*chooseBase)()) : prefix(prefix), chooseBase(chooseBase) {}
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // The folder, ending with the separator; empty when it cannot be made.
    const std::string& path();

private:
    std::string make() const;
    void removeAbandoned(const std::string& base) const;

    const char* const prefix;
    std::string (*const chooseBase)();
    std::once_flag made;
    std::string folder;
};

// Removes the files directly inside `folder`, and the folders `depth`
// levels down with theirs, then the folder itself (with or without the
// separator at its end).
void removeTree(const std::string& folder, int depth);

// The owner's process id in a private folder's name (<prefix><id>-...), 0
// when the name is not one of `prefix` or its id has more digits than any
// process id.
unsigned long ownerOf(const std::string& name, const std::string& prefix);

} // namespace tavixstandin

// The profile command: the instrument profile in use and why, a template to
// start one from, and the check of one. Also how the tool learns the
// identity of the instrument a profile's match is compared with.
#include "Commands.h"
#include "FieldTable.h"
#include "Session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavix {

namespace {

// ---- Writing the template ----------------------------------------------------------

// The missing folders above `file`, made private to the user (as every
// folder the tool makes).
void makeFolders(const std::string& file) {
    // Filled from the deepest folder upwards and then made in reverse, since a folder can be made
    // only inside an existing one. For a/b/c/x.json where only a exists, it holds a/b/c and a/b,
    // and a/b is made first.
    std::vector<std::filesystem::path> missing;
    // With an error code, exists() does not throw. A folder that cannot be examined counts as
    // missing, and making it then yields the error the user sees.
    std::error_code error;
    for (std::filesystem::path at = std::filesystem::path(file).parent_path();
         !at.empty() && !std::filesystem::exists(at, error); at = at.parent_path()) {
        missing.push_back(at);
        // A root folder is its own parent, so without this the loop would never end when even the
        // root is not found. A relative path ends instead at an empty parent.
        if (at == at.parent_path()) break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
#if defined(_WIN32)
        DWORD code = CreateDirectoryA(at->string().c_str(), nullptr) ? 0 : GetLastError();
        // A folder that has appeared since the search is accepted, for instance when two runs make
        // the same path at once.
        if (code != 0 && code != ERROR_ALREADY_EXISTS) {
            throw ToolError{"cannot make the folder " + at->string() + ": error " + std::to_string(code)};
        }
#else
        // Mode 0700 applies only to folders made here; existing ones keep their permissions.
        if (mkdir(at->c_str(), 0700) != 0 && errno != EEXIST) {
            throw ToolError{"cannot make the folder " + at->string() + ": " + std::strerror(errno)};
        }
#endif
    }
}

// Writes `text` to `path` as a new file (with --force it may replace a file
// there), never through a link: a link, or anything but a file, in its
// place is refused. The file gets the user's usual permissions: it holds
// nothing secret.
void writeNewFile(const std::string& path, const std::string& text, bool replace) {
    // Always throws, so the code after a failed check does not go on. An open file must be closed
    // before calling it.
    auto fail = [&path](const std::string& why) { throw ToolError{"cannot write " + path + ": " + why}; };
#if defined(_WIN32)
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Tested before the folder bit, because a link to a folder carries both attributes and
        // should be reported as a link.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) fail("it is a link; the template is written to no link");
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) fail("it is a folder");
        if (!replace) fail("the file exists (--force replaces it)");
    }
    // CREATE_NEW makes the system itself refuse an existing file, even one that appeared after the
    // test above. With --force, CREATE_ALWAYS empties the old file.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        fail(code == ERROR_FILE_EXISTS ? "the file exists (--force replaces it)" : "error " + std::to_string(code));
    }
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // Fetched before CloseHandle, which may overwrite the thread's last error.
    DWORD code = GetLastError();
    CloseHandle(file);
    if (!ok || written != text.size()) fail("error " + std::to_string(code));
#else
    struct stat info;
    // lstat looks at the link itself, where stat would follow it. When it fails, usually because
    // nothing is there, open below either creates the file or supplies the reason.
    if (lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) fail("it is a link; the template is written to no link");
        if (!S_ISREG(info.st_mode)) fail("it is no file");
        if (!replace) fail("the file exists (--force replaces it)");
    }
    // O_NOFOLLOW: a link put there since is refused all the same; O_NONBLOCK:
    // no wait on a pipe put there (fstat refuses it).
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    // The mode is reduced by the user's umask: 0666 with a umask of 022 becomes 0644. It matters
    // only when the file is created; a replaced file keeps the mode it had.
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        // Saved at once, because building the message can change errno.
        int code = errno;
        fail(code == EEXIST ? "the file exists (--force replaces it)"
                            : code == ELOOP ? "it is a link; the template is written to no link" : std::strerror(code));
    }
    // Asks about the opened descriptor, not the path, so the answer holds for the very object that
    // will be written, whatever has happened to the name since lstat.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        fail("it is no file");
    }
    size_t done = 0;
    while (done < text.size()) {
        // write may take less than it is offered. Of 5000 bytes it might take 4096; the next round
        // then starts at 4096 and offers the remaining 904.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted call wrote nothing, so the same part is offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int code = errno;
            close(fd);
            fail(std::strerror(code));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on closing, so success is not claimed before
    // this has passed.
    if (close(fd) != 0) fail(std::strerror(errno));
#endif
}

// The template's name: the file's, without folder and extension.
std::string nameFor(const std::string& path) {
    // Only the last extension goes: profiles/lab.v2.json gives "lab.v2". Standard output needs the
    // test below, since the stem of "-" is "-" and not empty.
    std::string stem = std::filesystem::path(path).stem().string();
    return stem.empty() || path == "-" ? "my-instrument" : stem;
}

int initProfile(Context& ctx, const std::string& path, bool replace) {
    std::string text = profileTemplate(nameFor(path));
    // Standard output gets the bare template and no report, so the output can be redirected into a
    // file and read as a profile. No folders are made, and --force has no effect.
    if (path == "-") {
        ctx.out.write(text);
        return exitOk;
    }
    // Must come before the file is written, which creates no folders. If the write then fails, the
    // folders made here remain.
    makeFolders(path);
    writeNewFile(path, text, replace);
    Report report(ctx.profile);
    report.done("wrote the profile template " + path + ": every field of the tool (" +
                std::to_string(fieldTable().size()) + ") with its neutral name and an empty label; fill in what the "
                "instrument's values mean, then 'tavix profile --check " + path + "'");
    emit(ctx, report);
    return exitOk;
}

// ---- Checking ----------------------------------------------------------------------

// What a profile is; with `inUse`, also why this run took it and where
// profiles are looked for.
void addProfileInfo(Report& report, const Profile& profile, bool inUse) {
    // Without a loaded profile, or when the text is empty, the field gets a default JsonValue in
    // place of an empty text.
    auto text = [&profile](const std::string& value) {
        return profile.loaded() && !value.empty() ? JsonValue(value) : JsonValue();
    };
    report.section("report.profileInfo");
    report.add("profile.name", text(profile.name()));
    report.add("profile.file", text(profile.file()));
    // Not passed through the helper: a loaded profile's empty description is reported as the empty
    // text it is.
    report.add("profile.description", profile.loaded() ? JsonValue(profile.description()) : JsonValue());
    report.add("profile.match", text(profile.matchText()));
    if (inUse) {
        report.add("profile.origin", text(profile.origin()));
        JsonValue folders = JsonValue::array();
        for (const ProfileFolder& folder : profileSearchPath()) folders.push(folder.path);
        report.add("profile.searchPath", folders);
    }
    report.end();
}

int checkProfileCommand(Context& ctx, const std::string& path) {
    Profile profile;
    // The profile is filled in by the check and is used only when the list of problems is empty.
    std::vector<ProfileProblem> problems = checkProfileFile(path, profile);
    if (!problems.empty()) {
        std::string text = "profile " + path + ": " + std::to_string(problems.size()) +
                           (problems.size() == 1 ? " problem" : " problems") + "; the tool refuses it:";
        // All problems go into one error, each on its own line, so a profile can be corrected in
        // one pass.
        for (const ProfileProblem& problem : problems) text += "\n  " + problem.text();
        throw ToolError{text};
    }
    // Two profiles are at work: ctx.profile supplies the labels of this report, and the checked
    // one is only described in it. Checking a file does not put it to use.
    Report report(ctx.profile);
    addProfileInfo(report, profile, false);
    std::string match = profile.matchText();
    report.done("profile " + path + " is good: it describes " + std::to_string(profile.fieldCount()) +
                (profile.fieldCount() == 1 ? " field" : " fields") +
                (match.empty() ? "; it declares no match, so on the search path it serves any instrument no match fits"
                               : "; for " + match));
    emit(ctx, report);
    return exitOk;
}

// ---- The profile in use ------------------------------------------------------------

int showProfile(Context& ctx) {
    Report report(ctx.profile);
    addProfileInfo(report, ctx.profile, true);
    if (ctx.profile.loaded()) {
        report.list("report.labels");
        for (const FieldInfo& field : fieldTable()) {
            std::string id = fieldId(field);
            // Walks the tool's own field table, so the labels come in its order, and fields the
            // profile does not mention are left out.
            if (!ctx.profile.field(id)) continue;
            report.row().add("profile.field", id).add("profile.label", ctx.profile.label(id));
        }
        report.end();
    } else {
        report.note("no instrument profile: every output uses the neutral field names");
    }
    emit(ctx, report);
    return exitOk;
}

int runProfile(Context& ctx, Args& args) {
    std::optional<std::string> init = args.value("--init");
    std::optional<std::string> check = args.value("--check");
    bool force = args.flag("--force");
    args.finish();
    args.expect(0, 0, "");
    // These rules come before any action, so a wrong combination writes no file. --force is
    // refused with --check and on its own, where it would have nothing to replace.
    if (init && check) usageError("--init or --check, not both");
    if (force && !init) usageError("--force goes with --init");
    if (init) return initProfile(ctx, *init, force);
    if (check) return checkProfileCommand(ctx, *check);
    return showProfile(ctx);
}

} // namespace

// No instrument is contacted in this function: the serial number and version texts are handed over
// as functions that fetch them when called. Both capture the options by copy, so they still work
// after the caller's object is gone. Each returns nullopt when it cannot tell, which lets a failed
// lookup pass without an exception.
InstrumentIdentity instrumentIdentity(const GlobalOptions& options) {
    auto serial = [options]() -> std::optional<std::string> {
        if (options.serial) {
            std::string wanted = *options.serial;
            // Taken as unsigned char because toupper is undefined for negative values, which a
            // plain char can hold. A serial typed as tvx1a becomes TVX1A.
            std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::toupper(c); });
            return wanted;
        }
        std::vector<std::string> serials;
        try {
            // A serial given with --serial is returned above without this search, so the attached
            // instruments are listed only when one is picked by index.
            serials = attachedSerials();
        } catch (const ToolError&) {
            return std::nullopt;
        }
        // No index means the first instrument, and a negative one is raised to 0. With two
        // instruments attached, index 2 is past the end and gives no serial.
        size_t index = static_cast<size_t>(std::max(0, options.index.value_or(0)));
        if (index >= serials.size()) return std::nullopt;
        return serials[index];
    };
    auto versions = [options](const std::string& serial) -> std::optional<std::vector<std::string>> {
        // A link of its own, opened and closed within this function, so nothing stays connected
        // when the command opens its instrument.
        TAVIXLink* link = nullptr;
        if (tavix_open(&link) != TAVIX_OK) return std::nullopt;
        // A writable copy with its own terminating zero, for the library call that takes a char
        // pointer.
        std::vector<char> selected(serial.begin(), serial.end());
        selected.push_back('\0');
        char text[4][64] = {};
        // The order is needed: choose the serial, set the timeout if one was given, connect, then
        // read. The chain stops at the first failure, so nothing is read from an instrument that
        // did not connect.
        bool read = tavix_select_serial(link, selected.data()) == TAVIX_OK &&
                    (!options.timeoutMs || tavix_set_read_timeout(link, *options.timeoutMs) == TAVIX_OK) &&
                    tavix_connect(link) == TAVIX_OK &&
                    tavix_get_version(link, text[0], text[1], text[2], text[3]) == TAVIX_OK;
        // Both calls stand before the test of `read`, so the link is given up after a failure too.
        tavix_disconnect(link);
        tavix_close(&link);
        if (!read) return std::nullopt;
        std::vector<std::string> texts;
        for (auto& one : text) {
            // Ends each text within its 64 bytes, so that making a string from it cannot run past
            // the buffer.
            one[sizeof one - 1] = '\0';
            texts.push_back(one);
        }
        return texts;
    };
    // Whether the simulator is driven is settled from the options right here; the other two
    // answers wait until their functions are called.
    return InstrumentIdentity(drivesSimulator(options), serial, versions);
}

// The options named here are those runProfile takes, including the rule that --init and --check
// exclude each other. The exit status 1 promised for --check relies on checkProfileCommand
// throwing a ToolError for any problem, where a good profile returns exitOk.
const Command profileCommand = {
    "profile", "the instrument profile in use; a template to start one; the check of one",
    "profile [--init FILE [--force] | --check FILE]\n\n"
    "Without options: which instrument profile gives the labels, units and ranges of\n"
    "this run, why it was chosen, and what it labels. '--profile none' uses the\n"
    "neutral names.\n\n"
    "  --init FILE   write a template of a profile to FILE ('-': standard output):\n"
    "                every field of the tool under its id with its neutral name, an\n"
    "                empty label and unit and a \"note\" that says what the field is,\n"
    "                and a \"note\" at the top that says how to fill it in (notes are\n"
    "                the profile's comments: a text or an array of texts). Missing\n"
    "                folders are made; an existing FILE is kept unless --force, and\n"
    "                a link in its place is refused.\n"
    "  --check FILE  read FILE as the tool reads a profile and list every problem\n"
    "                with its line (exit status 1 when there is one, as for a file\n"
    "                check; 0 when the tool would take it)\n\n"
    "Which profile a run takes: --profile FILE (or none); else TAVIX_PROFILE when it\n"
    "names a file (or none); else one from the folders of the search path, in order:\n"
    "  TAVIX_PROFILE, when it names a folder;\n"
    "  the user's folder: $XDG_CONFIG_HOME/tavix/profiles (by default\n"
    "  ~/.config/tavix/profiles; Windows: %APPDATA%\\tavix\\profiles);\n"
    "  the installed one: profiles/ beside the tool, and\n"
    "  <prefix>/share/tavixconnect/profiles (Linux), where the simulator's is.\n"
    "In each folder the .json files are read in the order of their names. The run\n"
    "takes the first profile whose \"match\" the instrument fits, else the first that\n"
    "declares no match, else none. A profile that does not read is skipped with a\n"
    "note. The instrument is the one --serial or --index chooses; a match on version\n"
    "texts connects to it once to read them.\n\n"
    "  \"match\": {\"serial\": \"TVX1*\", \"text2\": [\"2.*\", \"3.0.*\"], \"simulator\": false}\n\n"
    "serial and text0 to text3 (the version texts of 'tavix info') are patterns, or\n"
    "arrays of patterns of which one must fit: * any run of characters, ? one,\n"
    "[a-z0-9] one of a set ([!...] one not in it), \\ the next character as it is;\n"
    "case does not count. simulator true: the simulated instrument only (the\n"
    "simulator's own profile says so), false: real instruments only. Every member\n"
    "given must fit.\n",
    runProfile};

} // namespace tavix

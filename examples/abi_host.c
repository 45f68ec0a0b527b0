/*
 * A plain C host application that sees TAVIXConnect exactly as any program
 * does: it loads the library at run time, resolves every export by name
 * (on Windows, 32-bit and 64-bit alike, both the plain and the decorated
 * name, which must lead to the same function), calls functions through both
 * names, and runs one whole session against the first attached instrument
 * (the simulated one in tests).
 *
 * On 32-bit Windows it also calls every function through both of its names
 * with as many bytes of zero arguments as its decorated name states, and
 * checks that the function removed exactly those bytes from the stack and
 * that both names gave the same result (-2 from every function that takes a
 * link handle, since the handle is null).
 *
 * On 64-bit Windows it calls every function that takes a link handle through
 * both of its names with a null handle and with a misaligned one, and checks
 * that each refuses both with -2.
 *
 * Exit code 0 when every check passed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TAVIXConnect.h"
#include "tavix_export_table.h"

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE Library;
static Library openLibrary(void) { return LoadLibraryA("TAVIXConnect.dll"); }
static void* lookup(Library lib, const char* name) { return (void*)GetProcAddress(lib, name); }
static void closeLibrary(Library lib) { FreeLibrary(lib); }
static void sleepMs(int ms) { Sleep((DWORD)ms); }
/* The 64-bit DLL exports the decorated names too, as aliases. */
#define DECORATED_NAMES 1
#else
#include <dlfcn.h>
#include <time.h>
typedef void* Library;
static Library openLibrary(void) { return dlopen("libTAVIXConnect.so", RTLD_NOW | RTLD_LOCAL); }
static void* lookup(Library lib, const char* name) { return dlsym(lib, name); }
static void closeLibrary(Library lib) { dlclose(lib); }
static void sleepMs(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#define DECORATED_NAMES 0
#endif

/* The sweep of every function with zero arguments reads the stack pointer
 * around each call (32-bit x86, a GCC-compatible compiler). */
#if DECORATED_NAMES && defined(__GNUC__) && defined(__i386__)
#define STACK_SWEEP 1
#else
#define STACK_SWEEP 0
#endif

/* The sweep of every function with bad handles (64-bit Windows: one calling
 * convention, in which the caller removes the arguments). */
#if defined(_WIN64)
#define HANDLE_SWEEP 1
#else
#define HANDLE_SWEEP 0
#endif

static int passed = 0;
static int failed = 0;

static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s\n", what);
    }
}

static void checkStatus(int32_t status, int32_t expected, const char* what) {
    if (status != expected) printf("  %s returned %d, expected %d\n", what, (int)status, (int)expected);
    check(status == expected, what);
}

/* Function pointer types of the functions the session calls. */
typedef int32_t(TAVIX_CALL* OpenFn)(TAVIXLink**);
typedef int32_t(TAVIX_CALL* HandleFn)(TAVIXLink*);
typedef int32_t(TAVIX_CALL* VersionFn)(int*, int*, int*, int*);
typedef int32_t(TAVIX_CALL* FindFn)(char*, int);
typedef int32_t(TAVIX_CALL* SelectSerialFn)(TAVIXLink*, char*);
typedef int32_t(TAVIX_CALL* TextsFn)(TAVIXLink*, char*, char*, char*, char*);
typedef int32_t(TAVIX_CALL* IntFn)(TAVIXLink*, int);
typedef int32_t(TAVIX_CALL* Int2Fn)(TAVIXLink*, int, int);
typedef int32_t(TAVIX_CALL* GetGainFn)(TAVIXLink*, int, uint8_t*);
typedef int32_t(TAVIX_CALL* MoveFn)(TAVIXLink*, double, TAVIXCalibratorUnit);
typedef int32_t(TAVIX_CALL* HeaterFn)(TAVIXLink*, int, double);
typedef int32_t(TAVIX_CALL* StatusFn)(TAVIXLink*, bool*, double*, double*, double*, int*, uint8_t*, bool*,
                                      uint8_t*, uint8_t*);
typedef int32_t(TAVIX_CALL* BoundsFn)(TAVIXLink*, double*, double*, double*, double*, double*, double*,
                                      uint16_t*);
typedef int32_t(TAVIX_CALL* DequeueMeasurementFn)(TAVIXLink*, TAVIXProbeMeasurement*);
typedef int32_t(TAVIX_CALL* DequeueEventFn)(TAVIXLink*, TAVIXEvent*);
typedef int32_t(TAVIX_CALL* SettingsUpdateFn)(TAVIXEvent, TAVIXSettings*, TAVIXPositionSettings*);
typedef int32_t(TAVIX_CALL* ProbeDetailsFn)(TAVIXEvent, uint8_t*, char*, int, int32_t*, int32_t*, int32_t*);

static Library library;

/* Resolves a function by its plain name; on Windows also checks that
 * the decorated name gives the same address and returns the decorated one
 * when `useDecorated` is set, so calls go through both names. */
static void* resolve(const char* name, int useDecorated) {
    void* plain = lookup(library, name);
#if DECORATED_NAMES
    {
        size_t i;
        for (i = 0; i < sizeof(tavix_exports) / sizeof(tavix_exports[0]); ++i) {
            if (strcmp(tavix_exports[i].name, name) == 0) {
                char decorated[128];
                snprintf(decorated, sizeof decorated, "%s@%d", name, tavix_exports[i].bytes);
                if (useDecorated) return lookup(library, decorated);
            }
        }
    }
#else
    (void)useDecorated;
#endif
    return plain;
}

static void checkExportTable(void) {
    size_t i;
    int resolved = 0;
    int expected = 0;
    for (i = 0; i < sizeof(tavix_exports) / sizeof(tavix_exports[0]); ++i) {
        void* plain = lookup(library, tavix_exports[i].name);
        ++expected;
        if (plain != NULL) ++resolved;
        else printf("  missing export %s\n", tavix_exports[i].name);
#if DECORATED_NAMES
        {
            char decorated[128];
            void* other;
            snprintf(decorated, sizeof decorated, "%s@%d", tavix_exports[i].name, tavix_exports[i].bytes);
            other = lookup(library, decorated);
            ++expected;
            if (other != NULL) ++resolved;
            else printf("  missing export %s\n", decorated);
            if (plain != NULL && other != NULL && plain != other)
                printf("  %s and %s differ\n", tavix_exports[i].name, decorated);
            check(plain == other, "plain and decorated name give the same function");
        }
#endif
    }
    printf("exports resolved: %d of %d\n", resolved, expected);
    check(resolved == expected, "every export resolves");
}

#if STACK_SWEEP || HANDLE_SWEEP
/* The functions that take no link handle: with zero arguments they do
 * something harmless (count instruments, write through no pointer, reject
 * an empty event), and both names must give the same result. */
static int takesNoHandle(const char* name) {
    static const char* const names[] = {"tavix_find_devices", "tavix_get_num_attached",
                                        "tavix_get_library_version", "tavix_event_settings_update",
                                        "tavix_event_get_probe_details"};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (strcmp(names[i], name) == 0) return 1;
    }
    return 0;
}
#endif

#if STACK_SWEEP
/* Function types with 0 to 24 stack words of arguments: the byte counts that
 * occur in the export table. */
typedef int32_t(TAVIX_CALL* Words0)(void);
typedef int32_t(TAVIX_CALL* Words1)(int);
typedef int32_t(TAVIX_CALL* Words2)(int, int);
typedef int32_t(TAVIX_CALL* Words3)(int, int, int);
typedef int32_t(TAVIX_CALL* Words4)(int, int, int, int);
typedef int32_t(TAVIX_CALL* Words5)(int, int, int, int, int);
typedef int32_t(TAVIX_CALL* Words6)(int, int, int, int, int, int);
typedef int32_t(TAVIX_CALL* Words7)(int, int, int, int, int, int, int);
typedef int32_t(TAVIX_CALL* Words8)(int, int, int, int, int, int, int, int);
typedef int32_t(TAVIX_CALL* Words10)(int, int, int, int, int, int, int, int, int, int);
typedef int32_t(TAVIX_CALL* Words20)(int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                                     int, int, int, int, int);
typedef int32_t(TAVIX_CALL* Words24)(int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                                     int, int, int, int, int, int, int, int, int);

/* Calls `function` with `bytes` bytes of zero arguments (on this platform
 * every argument, double and record alike, is passed in stack words).
 * *stackDelta receives how far the stack pointer moved across the call: 0
 * when the function removed exactly the bytes it was given, as the
 * standard-call convention requires. Returns 0 for a byte count without a
 * caller here. */
static int callWithZeros(void* function, int bytes, int32_t* result, long* stackDelta) {
    unsigned long before = 0, after = 0;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(before));
    switch (bytes) {
    case 0: *result = ((Words0)function)(); break;
    case 4: *result = ((Words1)function)(0); break;
    case 8: *result = ((Words2)function)(0, 0); break;
    case 12: *result = ((Words3)function)(0, 0, 0); break;
    case 16: *result = ((Words4)function)(0, 0, 0, 0); break;
    case 20: *result = ((Words5)function)(0, 0, 0, 0, 0); break;
    case 24: *result = ((Words6)function)(0, 0, 0, 0, 0, 0); break;
    case 28: *result = ((Words7)function)(0, 0, 0, 0, 0, 0, 0); break;
    case 32: *result = ((Words8)function)(0, 0, 0, 0, 0, 0, 0, 0); break;
    case 40: *result = ((Words10)function)(0, 0, 0, 0, 0, 0, 0, 0, 0, 0); break;
    case 80:
        *result = ((Words20)function)(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        break;
    case 96:
        *result = ((Words24)function)(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        break;
    default: return 0;
    }
    __asm__ __volatile__("movl %%esp, %0" : "=r"(after));
    *stackDelta = (long)(after - before);
    return 1;
}

static void callEveryExport(void) {
    size_t i;
    int calls = 0;
    int good = 0;
    for (i = 0; i < sizeof(tavix_exports) / sizeof(tavix_exports[0]); ++i) {
        const char* name = tavix_exports[i].name;
        int bytes = tavix_exports[i].bytes;
        char decorated[128];
        void* byName[2];
        int32_t results[2] = {0, 0};
        int n;
        int ok = 1;
        snprintf(decorated, sizeof decorated, "%s@%d", name, bytes);
        byName[0] = lookup(library, name);
        byName[1] = lookup(library, decorated);
        for (n = 0; n < 2; ++n) {
            long delta = 0;
            if (byName[n] == NULL) {
                ok = 0;
                continue;
            }
            if (!callWithZeros(byName[n], bytes, &results[n], &delta)) {
                printf("  %s: no caller for %d bytes of arguments\n", name, bytes);
                ok = 0;
                continue;
            }
            ++calls;
            if (delta != 0) {
                printf("  %s: the stack moved by %ld bytes across the call\n", n ? decorated : name, delta);
                ok = 0;
            }
            if (!takesNoHandle(name) && results[n] != TAVIX_ERR_INVALID_HANDLE) {
                printf("  %s with a null handle returned %d, expected -2\n", n ? decorated : name, (int)results[n]);
                ok = 0;
            }
        }
        if (results[0] != results[1]) {
            printf("  %s returned %d, %s returned %d\n", name, (int)results[0], decorated, (int)results[1]);
            ok = 0;
        }
        if (ok) ++good;
    }
    printf("functions called through both names with zero arguments: %d of %d (%d calls)\n", good,
           (int)(sizeof(tavix_exports) / sizeof(tavix_exports[0])), calls);
    check(good == (int)(sizeof(tavix_exports) / sizeof(tavix_exports[0])),
          "every function keeps the standard-call convention under both names");
}
#endif

#if HANDLE_SWEEP
/* A function called with a handle first and then zeros in 64-bit slots, as
 * many as the longest argument list has. The caller removes the arguments,
 * so slots a function does not take are harmless, and a double argument is
 * read from its own register, which the function never reaches with a bad
 * handle. */
typedef int32_t (*Sweep)(void*, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                         intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

static int32_t callWithHandle(void* function, void* handle) {
    return ((Sweep)function)(handle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

static void callEveryExportWithBadHandles(void) {
    /* An address inside a block the host owns, off the alignment of any
     * record: no link can lie there. */
    static union {
        unsigned char bytes[64];
        double align;
    } foreign;
    void* handles[2];
    const char* labels[2] = {"a null handle", "a misaligned handle"};
    size_t i;
    int good = 0;
    int functions = 0;
    memset(&foreign, 0, sizeof foreign);
    handles[0] = NULL;
    handles[1] = &foreign.bytes[3];
    for (i = 0; i < sizeof(tavix_exports) / sizeof(tavix_exports[0]); ++i) {
        const char* name = tavix_exports[i].name;
        char decorated[128];
        void* byName[2];
        int n, h;
        int ok = 1;
        if (takesNoHandle(name)) continue;
        ++functions;
        snprintf(decorated, sizeof decorated, "%s@%d", name, tavix_exports[i].bytes);
        byName[0] = lookup(library, name);
        byName[1] = lookup(library, decorated);
        for (n = 0; n < 2; ++n) {
            if (byName[n] == NULL) {
                ok = 0;
                continue;
            }
            for (h = 0; h < 2; ++h) {
                int32_t result;
                /* tavix_open and tavix_close take the address of a handle:
                 * only a null address is bad for them. */
                if (h > 0 && (strcmp(name, "tavix_open") == 0 || strcmp(name, "tavix_close") == 0)) continue;
                result = callWithHandle(byName[n], handles[h]);
                if (result != TAVIX_ERR_INVALID_HANDLE) {
                    printf("  %s with %s returned %d, expected -2\n", n ? decorated : name, labels[h], (int)result);
                    ok = 0;
                }
            }
        }
        if (ok) ++good;
    }
    printf("functions that refuse null and misaligned handles under both names: %d of %d\n", good, functions);
    check(good == functions, "every function that takes a handle refuses bad ones with -2");
}
#endif

static void session(void) {
    OpenFn openLink = (OpenFn)resolve("tavix_open", 0);
    OpenFn closeLink = (OpenFn)resolve("tavix_close", 1);
    VersionFn libraryVersion = (VersionFn)resolve("tavix_get_library_version", 0);
    VersionFn libraryVersionDecorated = (VersionFn)resolve("tavix_get_library_version", 1);
    FindFn find = (FindFn)resolve("tavix_find_devices", 1);
    SelectSerialFn selectSerial = (SelectSerialFn)resolve("tavix_select_serial", 0);
    HandleFn connect = (HandleFn)resolve("tavix_connect", 1);
    HandleFn isConnected = (HandleFn)resolve("tavix_is_connected", 0);
    TextsFn versionTexts = (TextsFn)resolve("tavix_get_version", 1);
    StatusFn systemStatus = (StatusFn)resolve("tavix_get_system_status", 1);
    BoundsFn bounds = (BoundsFn)resolve("tavix_get_calibrator_bounds", 0);
    MoveFn move = (MoveFn)resolve("tavix_move_to_length", 1);
    MoveFn movePlain = (MoveFn)resolve("tavix_move_to_length", 0);
    Int2Fn setGain = (Int2Fn)resolve("tavix_set_gain", 1);
    GetGainFn getGain = (GetGainFn)resolve("tavix_get_gain", 0);
    HeaterFn setHeater = (HeaterFn)resolve("tavix_set_heater_temperature", 1);
    IntFn setRate = (IntFn)resolve("tavix_probe_set_read_rate", 1);
    HandleFn probeCount = (HandleFn)resolve("tavix_probe_get_queue_count", 0);
    DequeueMeasurementFn dequeueMeasurement = (DequeueMeasurementFn)resolve("tavix_probe_dequeue_reading", 1);
    DequeueEventFn dequeueEvent = (DequeueEventFn)resolve("tavix_event_dequeue", 0);
    SettingsUpdateFn settingsUpdate = (SettingsUpdateFn)resolve("tavix_event_settings_update", 1);
    ProbeDetailsFn probeDetails = (ProbeDetailsFn)resolve("tavix_event_get_probe_details", 1);
    HandleFn abortMove = (HandleFn)resolve("tavix_abort_move", 1);
    HandleFn disconnect = (HandleFn)resolve("tavix_disconnect", 0);

    TAVIXLink* link = NULL;
    int v[4] = {-1, -1, -1, -1};
    int w[4] = {-1, -1, -1, -1};
    char serials[256];
    char serial[64];
    char texts[4][64];
    int32_t count;
    int i;

    if (!openLink || !closeLink || !libraryVersion || !libraryVersionDecorated || !find || !selectSerial || !connect ||
        !isConnected || !versionTexts || !systemStatus || !bounds || !move || !movePlain || !setGain ||
        !getGain || !setHeater || !setRate || !probeCount || !dequeueMeasurement || !dequeueEvent ||
        !settingsUpdate || !probeDetails || !abortMove || !disconnect) {
        check(0, "resolve the session's functions");
        return;
    }

    checkStatus(libraryVersion(&v[0], &v[1], &v[2], &v[3]), 0, "library version (plain name)");
    checkStatus(libraryVersionDecorated(&w[0], &w[1], &w[2], &w[3]), 0, "library version (decorated name)");
    check(v[0] == 0 && v[1] == 1 && v[2] == 39 && v[3] == 0, "library version is 0.1.39.0");
    check(memcmp(v, w, sizeof v) == 0, "both names give the same version");

    count = find(serials, (int)sizeof serials);
    printf("attached: %d (%s)\n", (int)count, serials);
    check(count >= 1, "an instrument is attached");
    if (count < 1) return;
    for (i = 0; serials[i] != '\0' && serials[i] != ',' && i < (int)sizeof serial - 1; ++i) serial[i] = serials[i];
    serial[i] = '\0';

    checkStatus(openLink(&link), 0, "open");
    checkStatus(selectSerial(link, serial), 0, "select by serial");
    checkStatus(connect(link), 0, "connect");
    checkStatus(isConnected(link), 0, "is connected");

    memset(texts, 0, sizeof texts);
    checkStatus(versionTexts(link, texts[0], texts[1], texts[2], texts[3]), 0, "version texts");
    for (i = 0; i < 4; ++i) printf("version text %d: %s\n", i, texts[i]);
    check(texts[2][0] != '\0', "firmware version text present");

    {
        bool b1 = false, b7 = false;
        double d2 = -1, d3 = -1, d4 = -1;
        int i5 = 0;
        uint8_t u6 = 0, u8 = 0, u9 = 0;
        checkStatus(systemStatus(link, &b1, &d2, &d3, &d4, &i5, &u6, &b7, &u8, &u9), 0, "system status");
        printf("system status: %d %.2f %.3f %.3f %d %u %d %u %u\n", (int)b1, d2, d3, d4, i5, u6, (int)b7, u8, u9);
    }
    {
        double b[6] = {0, 0, 0, 0, 0, 0};
        uint16_t steps = 0;
        checkStatus(bounds(link, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &steps), 0, "calibrator bounds");
        printf("bounds: %.2f..%.2f, %u steps\n", b[0], b[1], (unsigned)steps);
    }

    /* A double followed by an enumeration, through both names. */
    checkStatus(move(link, 12.5, TAVIX_UNIT_MILLIMETRE), 0, "move to 12.5 mm (decorated name)");
    checkStatus(movePlain(link, 0.5, TAVIX_UNIT_INCH), 0, "move to 0.5 in (plain name)");
    checkStatus(abortMove(link), 0, "abort the move");

    /* 8-bit values carried in 32-bit slots: only the low byte counts. */
    checkStatus(setGain(link, 0x101, 0x203), 0, "set gain of probe 1 to 3");
    {
        uint8_t gain = 0;
        checkStatus(getGain(link, 1, &gain), 0, "read gain of probe 1");
        check(gain == 3, "gain reads back as 3");
    }
    checkStatus(setHeater(link, 1, 37.25), 0, "set heater temperature");

    /* Stream measurements and drain them. */
    checkStatus(setRate(link, 200), 0, "measurement rate 200/s");
    for (i = 0; i < 200 && probeCount(link) < 5; ++i) sleepMs(10);
    {
        TAVIXProbeMeasurement m;
        int drained = 0;
        while (dequeueMeasurement(link, &m) == 0) ++drained;
        printf("measurements drained: %d\n", drained);
        check(drained >= 5, "measurements arrive");
    }
    checkStatus(setRate(link, 0), 0, "stop the stream");
    {
        TAVIXEvent e;
        int events = 0;
        while (dequeueEvent(link, &e) == 0) ++events;
        printf("events drained: %d\n", events);
    }

    /* Records passed by value on the stack (72 bytes each). */
    {
        TAVIXEvent e;
        TAVIXSettings s;
        memset(&e, 0, sizeof e);
        memset(&s, 0, sizeof s);
        e.type = TAVIX_EVENT_SETTINGS;
        e.data[0] = 0x02; /* setting 2 */
        e.data[1] = 1;    /* first element */
        e.data[2] = 1;    /* last element */
        e.data[3] = 1;    /* element size */
        e.data[4] = 7;
        checkStatus(settingsUpdate(e, &s, NULL), 0, "settings event by value");
        check(s.setting2[1] == 7 && s.setting2[0] == 0, "settings event applied");
    }
    {
        TAVIXEvent e;
        uint8_t probe = 0;
        char text[8];
        int32_t a = 0, b = 0, c = 0;
        memset(&e, 0, sizeof e);
        e.type = TAVIX_EVENT_PROBE_DETAILS;
        e.data[0] = 2;
        memcpy(&e.data[1], "P1234", 5);
        e.data[10] = 0x02; e.data[11] = 0x01; /* 258, host order (little-endian) */
        e.data[14] = 5;
        memset(&e.data[18], 0xFF, 4);
        checkStatus(probeDetails(e, &probe, text, (int)sizeof text, &a, &b, &c), 0, "probe details by value");
        check(probe == 2 && strcmp(text, "P1234") == 0 && a == 258 && b == 5 && c == -1, "probe details decoded");
    }

    checkStatus(disconnect(link), 0, "disconnect");
    checkStatus(closeLink(&link), 0, "close");
    check(link == NULL, "close clears the handle");
}

int main(void) {
    library = openLibrary();
    if (library == NULL) {
        printf("cannot load the library\n");
        return 2;
    }
    checkExportTable();
#if STACK_SWEEP
    callEveryExport();
#endif
#if HANDLE_SWEEP
    callEveryExportWithBadHandles();
#endif
    session();
    closeLibrary(library);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

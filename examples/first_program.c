/*
 * A first TAVIXConnect program: lists the attached instruments, connects to
 * the first one, prints its firmware version and controller serial, reads
 * ten measurements and disconnects.
 *
 * It links the library at load time through its import library:
 *
 *   i686-w64-mingw32-gcc -std=c99 first_program.c -I include -L lib/x86 -lTAVIXConnect -o first_program.exe
 *   x86_64-w64-mingw32-gcc -std=c99 first_program.c -I include -L lib/x64 -lTAVIXConnect -o first_program.exe
 *   cl first_program.c /I include lib\x86\TAVIXConnect.lib     (x86 developer prompt)
 *   cl first_program.c /I include lib\x64\TAVIXConnect.lib     (x64 developer prompt)
 *
 * and runs with the TAVIXConnect.dll of the same width beside it.
 *
 * One thread uses the link here, so no command can meet another one of the
 * same link and TAVIX_ERR_BUSY (-28) cannot occur; a program that shares a
 * link between threads retries a command that returned -28.
 *
 * Exit code 0 on success, 1 when a call failed.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdio.h>
#include <string.h>

#include "TAVIXConnect.h"

#if defined(_WIN32)
#include <windows.h>
static void pause_ms(int ms) { Sleep((DWORD)ms); }
#else
#include <time.h>
static void pause_ms(int ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

static int report(const char* what, int32_t status) {
    if (status < 0) printf("%s failed: status %d\n", what, (int)status);
    return status < 0;
}

int main(void) {
    TAVIXLink* link = NULL;
    char serials[256] = "";
    char versions[4][64];
    char controller[64] = "";
    int32_t count;
    int32_t status;
    int received = 0;
    int waited;

    count = tavix_find_devices(serials, (int)sizeof serials);
    if (report("tavix_find_devices", count)) return 1;
    printf("%d instrument(s) attached: %s\n", (int)count, serials);
    if (count == 0) return 1;

    if (report("tavix_open", tavix_open(&link))) return 1;
    tavix_select_index(link, 0);
    status = tavix_connect(link);
    if (report("tavix_connect", status)) {
        tavix_close(&link);
        return 1;
    }

    memset(versions, 0, sizeof versions);
    status = tavix_get_version(link, versions[0], versions[1], versions[2], versions[3]);
    if (!report("tavix_get_version", status)) printf("firmware %s\n", versions[2]);
    status = tavix_get_controller_serial(link, controller, (int)sizeof controller);
    if (!report("tavix_get_controller_serial", status)) printf("controller %s\n", controller);

    /* Measurements arrive in the background; the program takes them from the
     * link's queue at its own pace. */
    report("tavix_probe_set_read_rate", tavix_probe_set_read_rate(link, 100));
    for (waited = 0; received < 10 && waited < 300; ++waited) {
        TAVIXProbeMeasurement m;
        if (tavix_probe_dequeue_reading(link, &m) == TAVIX_OK) {
            printf("measurement at %llu: %d %d %d %d\n", (unsigned long long)m.timeStamp, (int)m.value1,
                   (int)m.value2, (int)m.value3, (int)m.value4);
            ++received;
        } else {
            pause_ms(10);
        }
    }
    tavix_probe_set_read_rate(link, 0);

    tavix_disconnect(link);
    tavix_close(&link);
    printf("%d measurement(s) received\n", received);
    return received == 10 ? 0 : 1;
}

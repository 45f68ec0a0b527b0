/*
 * A program built against an installed TAVIXConnect only (its header and
 * library, found through the CMake package, pkg-config or the Windows
 * archive): checks that the library is the version its header names, finds
 * an instrument, connects, reads its firmware version and controller serial
 * and disconnects. Run against the simulated instrument (TAVIX_SIM=1 on
 * Linux, the simulator's DLLs beside it on Windows).
 *
 * Exit code 0 on success, 1 when a call or a check failed.
 */
#include <stdio.h>
#include <string.h>

#include <TAVIXConnect.h>

static int failed(const char* what, int32_t status) {
    if (status < 0) printf("%s failed: status %d\n", what, (int)status);
    return status < 0;
}

int main(void) {
    TAVIXLink* link = NULL;
    char serials[256] = "";
    char versions[4][64];
    char controller[64] = "";
    int version[4] = {-1, -1, -1, -1};
    int32_t count;
    int ok = 1;

    if (failed("tavix_get_library_version",
               tavix_get_library_version(&version[0], &version[1], &version[2], &version[3])))
        return 1;
    printf("library %d.%d.%d.%d, header %s\n", version[0], version[1], version[2], version[3], TAVIX_VERSION_STRING);
    if (version[0] != TAVIX_VERSION_MAJOR || version[1] != TAVIX_VERSION_MINOR || version[2] != TAVIX_VERSION_BUILD ||
        version[3] != TAVIX_VERSION_REVISION) {
        printf("the library is not the version of its header\n");
        return 1;
    }

    count = tavix_find_devices(serials, (int)sizeof serials);
    if (failed("tavix_find_devices", count)) return 1;
    printf("%d instrument(s): %s\n", (int)count, serials);
    if (count < 1) return 1;

    if (failed("tavix_open", tavix_open(&link))) return 1;
    if (failed("tavix_select_index", tavix_select_index(link, 0)) || failed("tavix_connect", tavix_connect(link))) {
        tavix_close(&link);
        return 1;
    }
    memset(versions, 0, sizeof versions);
    ok &= !failed("tavix_get_version", tavix_get_version(link, versions[0], versions[1], versions[2], versions[3]));
    ok &= !failed("tavix_get_controller_serial", tavix_get_controller_serial(link, controller, (int)sizeof controller));
    printf("firmware %s, controller %s\n", versions[2], controller);
    ok &= versions[2][0] != '\0' && controller[0] != '\0';
    ok &= !failed("tavix_disconnect", tavix_disconnect(link));
    ok &= !failed("tavix_close", tavix_close(&link));
    ok &= link == NULL;
    printf("%s\n", ok ? "consumer: OK" : "consumer: FAILED");
    return ok ? 0 : 1;
}

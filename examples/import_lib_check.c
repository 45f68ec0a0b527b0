/*
 * A host built the way an MSVC toolchain builds one: compiled for the
 * i686-pc-windows-msvc or x86_64-pc-windows-msvc target (the record layouts
 * and calling conventions of that compiler) and linked with an
 * MSVC-compatible linker against the width's TAVIXConnect.lib alone, with no
 * C run-time library at all:
 *
 *   clang --target=i686-pc-windows-msvc -ffreestanding -std=c99 -I include -c import_lib_check.c
 *   lld-link /machine:x86 /entry:check /subsystem:console /nodefaultlib import_lib_check.obj lib\x86\TAVIXConnect.lib
 *
 * (x64: --target=x86_64-pc-windows-msvc, /machine:x64 and lib\x64). It calls
 * through the import library, by the names that such a compiler emits
 * (decorated on x86, plain on x64), functions with pointer, double,
 * narrow-integer and by-value record arguments. The exit code is 0 when every call gave what
 * it should; otherwise its bits name the checks that failed.
 */
#include "TAVIXConnect.h"

/* The compiler references this symbol from every object that uses floating
 * point; the C run-time library would define it. */
int _fltused = 0;

/* A freestanding program provides the memory functions that the compiler
 * may call; for x64 it copies a record passed by value with memcpy. */
void* memcpy(void* restrict target, const void* restrict source, size_t size) {
    volatile unsigned char* to = (volatile unsigned char*)target;
    const volatile unsigned char* from = (const volatile unsigned char*)source;
    while (size-- > 0) *to++ = *from++;
    return target;
}

static void clear(void* memory, unsigned size) {
    volatile unsigned char* bytes = (volatile unsigned char*)memory;
    while (size-- > 0) *bytes++ = 0;
}

int check(void) {
    int failed = 0;
    int v[4] = {-1, -1, -1, -1};
    TAVIXLink* link = 0;
    TAVIXEvent event;
    TAVIXSettings settings;
    uint8_t probe = 0;
    char serial[8];
    int32_t a = 0, b = 0, c = 0;

    if (tavix_get_library_version(&v[0], &v[1], &v[2], &v[3]) != TAVIX_OK || v[0] != 0 || v[1] != 1 ||
        v[2] != 39 || v[3] != 0)
        failed |= 1;

    if (tavix_open(&link) != TAVIX_OK || link == 0) return failed | 2;
    /* Not connected: a double and an enumeration, then 8-bit values in
     * 32-bit slots, all refused without reaching an instrument. */
    if (tavix_move_to_length(link, 12.5, TAVIX_UNIT_MILLIMETRE) != TAVIX_ERR_NOT_CONNECTED) failed |= 4;
    if (tavix_set_gain(link, 0x101, 0x203) != TAVIX_ERR_NOT_CONNECTED) failed |= 8;
    if (tavix_set_read_timeout(link, 250) != TAVIX_OK) failed |= 16;

    /* A 72-byte record passed by value. */
    clear(&event, sizeof event);
    clear(&settings, sizeof settings);
    event.type = TAVIX_EVENT_SETTINGS;
    event.data[0] = 0x02; /* setting 2 */
    event.data[1] = 1;    /* first element */
    event.data[2] = 1;    /* last element */
    event.data[3] = 1;    /* element size */
    event.data[4] = 7;
    if (tavix_event_settings_update(event, &settings, 0) != TAVIX_OK || settings.setting2[1] != 7) failed |= 32;

    clear(&event, sizeof event);
    event.type = TAVIX_EVENT_PROBE_DETAILS;
    event.data[0] = 2;
    event.data[1] = 'P';
    event.data[2] = '1';
    event.data[10] = 0x02; /* 258, host order */
    event.data[11] = 0x01;
    event.data[14] = 5;
    event.data[18] = event.data[19] = event.data[20] = event.data[21] = 0xFF;
    if (tavix_event_get_probe_details(event, &probe, serial, (int)sizeof serial, &a, &b, &c) != TAVIX_OK ||
        probe != 2 || serial[0] != 'P' || serial[1] != '1' || serial[2] != 0 || a != 258 || b != 5 || c != -1)
        failed |= 64;

    if (tavix_close(&link) != TAVIX_OK || link != 0) failed |= 128;
    return failed;
}

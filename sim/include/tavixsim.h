/*
 * The simulated TAVIX instrument: control API.
 *
 * The simulator is a bus of instruments behind procedures with the names and
 * signatures of the system libraries that TAVIXConnect binds at run time
 * (winusb.dll, setupapi.dll and, on POSIX, user32.dll). Tests, the command-line
 * tool and benchmarks link this core library and steer the instruments with
 * the functions below; TAVIXConnect itself is unchanged and knows nothing of it.
 *
 * Instruments are addressed by the id that tavixsim_attach returns. Every
 * function returns 0 (or a count/id >= 0) on success and -1 for an unknown id
 * or a bad argument. All functions are thread-safe.
 */
#ifndef TAVIXSIM_H
#define TAVIXSIM_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TAVIXSIM_BUILDING)
#define TAVIXSIM_API __declspec(dllexport)
#else
#define TAVIXSIM_API __declspec(dllimport)
#endif
#else
#define TAVIXSIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Serial of the one instrument attached when nothing has been configured. */
#define TAVIXSIM_DEFAULT_SERIAL "TVX00001"

/* ---- Bus ---------------------------------------------------------------- */

/* Detaches everything and forgets all state: the bus is empty afterwards
 * (no default instrument). Wire logs, faults and flash contents are gone. */
TAVIXSIM_API int tavixsim_reset(void);
/* Restores the out-of-the-box bus: one instrument with TAVIXSIM_DEFAULT_SERIAL. */
TAVIXSIM_API int tavixsim_reset_default(void);
/* Kept state: the instruments keep what they store between processes in a
 * state file when TAVIX_SIM_STATE asks for it ("auto" for the default file
 * tavix-sim/state.txt in $XDG_RUNTIME_DIR or the temporary folder, or a file
 * path; unset or "off": nothing is kept). An instrument whose state is kept
 * is one device for all processes: one process at a time opens it (a second
 * one's WinUsb_Initialize fails with ERROR_ACCESS_DENIED, as a real
 * instrument in use does), reads its state when it opens it and saves it
 * when it lets go of it (WinUsb_Free, or the end of the process). */
/* The state file in use into `path` (terminated); returns its length, 0 when
 * no state is kept. */
TAVIXSIM_API int tavixsim_state_file(char* path, int length);
/* Removes the state file and restores the out-of-the-box bus; -2 (and
 * nothing changed) while another process has one of the instruments open. */
TAVIXSIM_API int tavixsim_state_forget(void);
/* The process that has the instrument `serial` open, as text ("process 1234
 * (tavix monitor)") into `text` (terminated); returns its length, 0 when no
 * other process has it open. */
TAVIXSIM_API int tavixsim_holder(const char* serial, char* text, int length);
/* Attaches a new instrument with this serial (device path in the platform's
 * form, prefix#vid_04d8&pid_f656#serial#{interface class GUID}). The serial
 * appears in the path as given (discovery upper-cases it). Returns its id. */
TAVIXSIM_API int tavixsim_attach(const char* serial);
/* Attaches a device of the instrument's interface class whose hardware ID is
 * `hardwareId` (e.g. "USB\\VID_1234&PID_0001"). Returns its id. */
TAVIXSIM_API int tavixsim_attach_foreign(const char* serial, const char* hardwareId);
/* Unplugs an instrument: it leaves enumeration, and pending and later reads
 * and writes on links open to it fail as on a removed device
 * (ERROR_DEVICE_NOT_CONNECTED). Its state is kept for tavixsim_replug. */
TAVIXSIM_API int tavixsim_unplug(int id);
/* Plugs an unplugged instrument back in (same serial, same state, same path). */
TAVIXSIM_API int tavixsim_replug(int id);
/* Number of attached (plugged) devices, foreign ones included. */
TAVIXSIM_API int tavixsim_count(void);
/* Device path of an instrument into `path` (terminated). */
TAVIXSIM_API int tavixsim_device_path(int id, char* path, int length);
/* Id of the device with this serial (exact comparison), -1 when none. Ids
 * count from 0 in attach order and start again at 0 after a reset, so the
 * default instrument has id 0. The first call of any simulator procedure
 * (attach included) attaches the default instrument if nothing else did. */
TAVIXSIM_API int tavixsim_find(const char* serial);
/* Device information sets handed out by SetupDiGetClassDevsA and not yet
 * destroyed (a leak check for enumeration code). */
TAVIXSIM_API int tavixsim_open_set_count(void);
/* WinUSB interfaces initialised and not yet freed, over all devices. */
TAVIXSIM_API int tavixsim_open_interface_count(void);

/* ---- Instrument configuration ------------------------------------------- */

/* Version text `index` (0..3); text 2 is the firmware version ("0.1.4"). */
TAVIXSIM_API int tavixsim_set_version_text(int id, int index, const char* text);
/* 0: application firmware, 1: bootloader. */
TAVIXSIM_API int tavixsim_get_mode(int id);
TAVIXSIM_API int tavixsim_set_mode(int id, int mode);
/* Delay added before every answer, in microseconds (a slow device). */
TAVIXSIM_API int tavixsim_set_latency_us(int id, int microseconds);
/* Measurement stream rate in packets per second (what command 0x10 sets);
 * 0 stops the stream. */
TAVIXSIM_API int tavixsim_set_stream_rate(int id, unsigned int perSecond);
/* Puts `count` measurement packets on IN 0x82 at once (as fast as they are
 * read), numbered by their time stamps from the instrument's clock. */
TAVIXSIM_API int tavixsim_flood_measurements(int id, int count);
/* Echo mode for stress tests: every data query is answered with data derived
 * from its request (heater temperatures = probe number * 100 + 1, etc.). */
TAVIXSIM_API int tavixsim_set_derived_answers(int id, int on);
/* How the bootloader treats the application's packets (the version query,
 * every command but the framed ones, the application check and the reboot):
 * 0 (the default) refuses each with a status packet, 1 ignores them, giving no
 * answer at all, as some bootloaders do. */
TAVIXSIM_API int tavixsim_set_silent_bootloader(int id, int on);
/* Number of probes plugged in (0..4). */
TAVIXSIM_API int tavixsim_set_probe_count(int id, int count);
TAVIXSIM_API int tavixsim_set_plugin_serials(int id, const char* serials);
TAVIXSIM_API int tavixsim_set_controller_serial(int id, const char* serial);

/* ---- Traffic injection and scripted answers ----------------------------- */

/* Puts raw bytes on an IN pipe (0x81 or 0x82) as one transfer of `length`
 * bytes (0..64; shorter transfers model short and zero-length packets),
 * readable at once, behind what the pipe already holds. */
TAVIXSIM_API int tavixsim_inject(int id, int pipe, const unsigned char* data, int length);
/* The next request on OUT 0x01 is answered with these `count` 64-byte
 * packets instead of the model's answer (count 0: no answer at all). Calls
 * queue up for successive requests (one per packet written, so a bootloader
 * frame of several packets uses one per packet). The request still reaches
 * the model only when `alsoExecute` is non-zero. Faults do not touch a
 * scripted answer; the latency does. A foreign device answers only these. */
TAVIXSIM_API int tavixsim_script_answer(int id, const unsigned char* packets, int count, int alsoExecute);
/* Drops all scripted answers not used yet. */
TAVIXSIM_API int tavixsim_clear_script(int id);

/* ---- Faults ------------------------------------------------------------- */

enum {
    TAVIXSIM_FAULT_NONE = 0,
    TAVIXSIM_FAULT_NO_ANSWER = 1,    /* the next `count` requests get no answer */
    TAVIXSIM_FAULT_LATE_ANSWER = 2,  /* answer delayed by `value` ms */
    TAVIXSIM_FAULT_STATUS = 3,       /* status packet with code `value` (text via tavixsim_set_fault_text) */
    TAVIXSIM_FAULT_BAD_SYNC = 4,     /* byte 0 of the answer is not 0xA5 */
    TAVIXSIM_FAULT_BAD_ECHO = 5,     /* byte 1 of the answer echoes another command */
    TAVIXSIM_FAULT_SHORT_ANSWER = 6, /* the answer transfer is `value` bytes long (0..63) */
    TAVIXSIM_FAULT_WRITE_ERROR = 7   /* the `value`-th packet written from now (0 = next) fails with error `extra` */
};
/* Arms a fault for the next `count` requests that the model answers
 * (write errors: for `count` packets on the OUT pipes starting at packet
 * `value`; the failed packets do not reach the instrument). Faults of
 * different kinds combine; arming a kind again replaces it, count 0 disarms
 * it, TAVIXSIM_FAULT_NONE clears all. The fault applies to every packet of
 * an answer of several packets. */
TAVIXSIM_API int tavixsim_set_fault(int id, int kind, int value, int extra, int count);
TAVIXSIM_API int tavixsim_set_fault_text(int id, const char* text);
TAVIXSIM_API int tavixsim_clear_faults(int id);

/* ---- Wire log ----------------------------------------------------------- */

enum {
    TAVIXSIM_LOG_WRITE = 1,   /* packet written by the host (pipe, length, data) */
    TAVIXSIM_LOG_READ = 2,    /* transfer delivered to the host (pipe, length, data) */
    TAVIXSIM_LOG_POLICY = 3,  /* WinUsb_SetPipePolicy (pipe, policy, value) */
    TAVIXSIM_LOG_RESET = 4,   /* WinUsb_ResetPipe (pipe) */
    TAVIXSIM_LOG_ABORT = 5,   /* WinUsb_AbortPipe (pipe) */
    TAVIXSIM_LOG_INIT = 6,    /* WinUsb_Initialize */
    TAVIXSIM_LOG_FREE = 7,    /* WinUsb_Free */
    TAVIXSIM_LOG_WRITE_FAILED = 8 /* packet refused by a write fault (pipe, length, data; value = error) */
};

typedef struct TavixSimLogEntry {
    int kind;
    int pipe;
    int length;
    unsigned int policy;
    unsigned int value;
    unsigned char data[64];
} TavixSimLogEntry;

/* Number of entries held for an instrument (logged since the last clear;
 * the log keeps the newest 65536 entries, index 0 is the oldest held).
 * Writes and reads carry the transfer's bytes zero-padded to 64; policy
 * entries carry the value (a 1-byte value widened; length = value length). */
TAVIXSIM_API int tavixsim_log_count(int id);
TAVIXSIM_API int tavixsim_log_get(int id, int index, TavixSimLogEntry* entry);
TAVIXSIM_API int tavixsim_log_clear(int id);
/* Transfers of IN pipe `pipe` (0x81 or 0x82) the instrument lost since it
 * was attached: dropped by its full buffer while the host did not read, or
 * in flight at an unplug. -1 for another pipe or an unknown id. */
TAVIXSIM_API long long tavixsim_lost_transfers(int id, int pipe);
/* Number of packets the host wrote on OUT 0x01 since the last clear. */
TAVIXSIM_API int tavixsim_writes(int id);
/* Writes the wire log's transfers as a pcapng capture (the library's capture
 * format: USB link type 249, one interface named with the serial), 1 ms
 * apart in log order. Returns the number of transfers written, -1 when the
 * file cannot be written. */
TAVIXSIM_API int tavixsim_log_write_pcapng(int id, const char* path);

/* ---- Firmware image (bootloader) ---------------------------------------- */

/* Application flash: TAVIXSIM_FLASH_SIZE bytes at address 0, 0xFF when erased. */
#define TAVIXSIM_FLASH_SIZE 0x20000
TAVIXSIM_API int tavixsim_flash_read(int id, unsigned int address, unsigned char* buffer, int length);
/* Bootloader version reported by command 0x01. */
TAVIXSIM_API int tavixsim_set_bootloader_version(int id, int major, int minor);
/* The application firmware version text (text 2) the instrument reports after
 * a firmware update that started the application. Without it, an image that
 * carries the text "TAVIXFW " and a version (digits and points) within its
 * first 4 KiB reports that version; otherwise the version stays as it was. */
TAVIXSIM_API int tavixsim_set_updated_firmware_text(int id, const char* text);

/* ---- Debug output ------------------------------------------------------- */

/* Everything written with OutputDebugStringA since the last call is copied
 * (terminated) into `text` and forgotten. Returns its length (the characters
 * stored; with no buffer the text is dropped and its full length returned).
 * On Windows the debug output goes to the system instead and this returns 0. */
TAVIXSIM_API int tavixsim_take_debug_output(char* text, int length);

/* ---- Device-change registrations (user32 on POSIX) ---------------------- */

/* Number of device-notification registrations currently held (0 on
 * Windows, where the system's user32 keeps them). */
TAVIXSIM_API int tavixsim_notification_count(void);
/* While on, RegisterDeviceNotificationA refuses every registration (NULL,
 * ERROR_INVALID_PARAMETER), as the system does for a recipient that is not
 * a window. POSIX only; returns -1 on Windows. */
TAVIXSIM_API int tavixsim_set_notification_refusal(int on);

#ifdef __cplusplus
}
#endif

#endif /* TAVIXSIM_H */

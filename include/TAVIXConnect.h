/*
 * TAVIXConnect: host library for TAVIX USB instruments.
 *
 * One flat C interface. Every function returns a signed 32-bit status: 0 for
 * success, a negative TAVIXError otherwise (a few queries return a count).
 * Output pointers may be null: that value is then not stored. Text outputs
 * take a buffer and its length and are terminated whenever the length is at
 * least 1.
 *
 * Status lists: the comment of every function ends with the statuses it
 * can return, as one list in one form:
 *
 *     Returns: 0, -2, exchange, reply, -36.
 *
 * Items are TAVIXError values, "count" where the function returns a count
 * (>= 0) in place of 0, and the names of the status sets defined after
 * TAVIXError (exchange, reply, framed). A list that does not fit its line
 * goes on after a trailing comma; the list ends at its full stop.
 *
 * Threading: one command per link at a time. A command issued while another
 * command of the same link is in progress returns TAVIX_ERR_BUSY (-28) at once;
 * retry it. Queue operations never return -28 and may run alongside commands.
 * Links share nothing and may be used from different threads.
 *
 * On 32-bit Windows every function uses the standard-call convention and is
 * exported under its plain name and its decorated name (name@bytes). On
 * 64-bit Windows (x64) there is one calling convention and names carry no
 * decoration: every function is exported under its plain name and, as an
 * alias of the same function, under the 32-bit decorated name, so a host's
 * table of names works unchanged on both widths. The records below have the
 * same size and layout on both widths (checked where the header is
 * compiled).
 */
#ifndef TAVIXCONNECT_H
#define TAVIXCONNECT_H

#include <stddef.h>
#include <stdint.h>
/* TAVIX_VERSION_MAJOR, TAVIX_VERSION_MINOR, TAVIX_VERSION_BUILD,
 * TAVIX_VERSION_REVISION and TAVIX_VERSION_STRING: the version of the library
 * this header belongs to, installed beside it. */
#include "TAVIXConnectVersion.h"
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define TAVIX_CALL __stdcall
#else
#define TAVIX_CALL
#endif

#if defined(_WIN32)
#if defined(TAVIX_BUILDING_LIBRARY)
#define TAVIX_API __declspec(dllexport)
#else
#define TAVIX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TAVIX_API __attribute__((visibility("default")))
#else
#define TAVIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes                                                             */
/* ------------------------------------------------------------------------ */

typedef enum TAVIXError {
    TAVIX_OK = 0,
    TAVIX_ERR_NOT_FOUND = -1,                 /* selected instrument not attached */
    TAVIX_ERR_INVALID_HANDLE = -2,            /* null or invalid link handle */
    TAVIX_ERR_REGISTER_NOTIFICATION = -3,     /* device notification registration failed */
    TAVIX_ERR_UNREGISTER_NOTIFICATION = -4,   /* releasing the registration failed */
    TAVIX_ERR_OPEN_DEVICE = -5,               /* device path not opened / WinUSB not initialised */
    TAVIX_ERR_START_THREADS = -6,             /* a reader thread could not be created */
    TAVIX_ERR_USER32_NOT_LOADED = -10,
    TAVIX_ERR_USER32_PROC_MISSING = -11,
    TAVIX_ERR_SETUPAPI_NOT_LOADED = -12,
    TAVIX_ERR_SETUPAPI_PROC_MISSING = -13,
    TAVIX_ERR_WINUSB_NOT_LOADED = -14,
    TAVIX_ERR_WINUSB_PROC_MISSING = -15,
    TAVIX_ERR_NOT_CONNECTED = -20,
    TAVIX_ERR_WRITE_TIMEOUT = -21,
    TAVIX_ERR_READ_TIMEOUT = -22,             /* no response in time */
    TAVIX_ERR_LINK_CLOSED = -23,              /* disconnected while a command waited */
    TAVIX_ERR_CLOSE_FAILED = -24,
    TAVIX_ERR_IO_PENDING = -25,
    TAVIX_ERR_INVALID_PIPE = -26,
    TAVIX_ERR_INVALID_DEVICE_HANDLE = -27,
    TAVIX_ERR_BUSY = -28,                     /* another command of this link is running: retry */
    TAVIX_ERR_QUEUE_EMPTY = -29,
    TAVIX_ERR_NO_MEASUREMENT = -30,
    TAVIX_ERR_BAD_SYNC = -31,
    TAVIX_ERR_BAD_RESPONSE = -32,
    TAVIX_ERR_QUEUE_LOCK_TIMEOUT = -33,
    TAVIX_ERR_NO_EVENT = -34,
    TAVIX_ERR_WRONG_EVENT = -35,
    TAVIX_ERR_FIRMWARE_TOO_OLD = -36,
    TAVIX_ERR_INVALID_PARAMETER = -52,
    TAVIX_ERR_DEVICE_CODE_3 = -53,
    TAVIX_ERR_DEVICE_CODE_4 = -54,
    TAVIX_ERR_DEVICE_CODE_5 = -55,
    TAVIX_ERR_DEVICE_CODE_6 = -56,
    TAVIX_ERR_DEVICE_CODE_7 = -57,
    TAVIX_ERR_DEVICE_MESSAGE = -305,          /* text in tavix_get_last_err_desc */
    TAVIX_ERR_BTLDR_NO_FRAME_START = -400,
    TAVIX_ERR_BTLDR_NO_FRAME_END = -401,
    TAVIX_ERR_BTLDR_BAD_FRAME = -402,
    TAVIX_ERR_BTLDR_EMPTY_RESPONSE = -403,
    TAVIX_ERR_BTLDR_BAD_RESPONSE = -404,
    TAVIX_ERR_BTLDR_NO_DATA = -405,
    TAVIX_ERR_BTLDR_BAD_RECORD = -406,
    TAVIX_ERR_OUT_OF_MEMORY = -999,
    TAVIX_ERR_GENERAL = -1000
} TAVIXError;

/* Status sets: statuses that many functions share, named once and used in
 * the functions' status lists.
 *
 * Set exchange: -20, -21, -22, -23, -25, -27, -28, -999, -1000.
 *   The command got no answer. -20: the link is not connected (nothing is
 *   sent). -21: the request could not be written within the write time-out.
 *   -22: no answer came within the read time-out; after a command whose
 *   answer did not come, the next one first puts the link back in step (a
 *   version or serial query, or for the bootloader the application check,
 *   whose answer names itself; anything that comes before it is dropped),
 *   and gives -22 without sending when that does not succeed within the
 *   read time-out, so that a late answer is never reported for a later
 *   command. -23: the link was
 *   disconnected while the command waited. -25, -27, -999, -1000: the
 *   transfer failed (left pending, the device handle is no longer valid,
 *   out of memory, any other failure). -28: another command of the link is
 *   running (nothing is sent; retry).
 *
 * Set reply: -31, -32, -52, -53, -54, -55, -56, -57, -305.
 *   The instrument answered, but not with what the command asks for. -31:
 *   the answer does not start with the sync byte. -32: the answer belongs
 *   to no such command (another command's, cut short, a status packet
 *   where data was due, a status code the library does not know). -52 to
 *   -57: the instrument refused the command with that status code; -305:
 *   it refused it with a text (tavix_get_last_err_desc).
 *
 * Set framed: -400, -401, -402, -403, -404.
 *   The bootloader's answer frame cannot be used: it has no start (-400) or
 *   no end (-401), it is damaged (-402) or empty (-403), or it is too short
 *   for the command or answers another one (-404).
 */

/* ------------------------------------------------------------------------ */
/* Records and enumerations                                                 */
/* ------------------------------------------------------------------------ */

/* Opaque link handle. */
typedef struct TAVIXLink TAVIXLink;

/* Unit of a calibrator length. On the wire: unit 0 scaled by 100, units 1
 * and 2 by 1000. */
typedef enum TAVIXCalibratorUnit {
    TAVIX_UNIT_MILLIMETRE = 0, /* 1/100 mm resolution */
    TAVIX_UNIT_INCH = 1,       /* 1/1000 in resolution */
    TAVIX_UNIT_CENTIMETRE = 2  /* 1/1000 cm resolution */
} TAVIXCalibratorUnit;

/* A setting of the instrument, by its identifier (the fields of TAVIXSettings). */
typedef enum TAVIXSettingValue {
    TAVIX_SETTING_0 = 0x00,
    TAVIX_SETTING_1 = 0x01,
    TAVIX_SETTING_2 = 0x02,
    TAVIX_SETTING_3 = 0x03,
    TAVIX_SETTING_4 = 0x04,
    TAVIX_SETTING_5 = 0x05,
    TAVIX_SETTING_6 = 0x06,
    TAVIX_SETTING_7 = 0x07
} TAVIXSettingValue;

/* TAVIXEvent.type */
typedef enum TAVIXEventType {
    TAVIX_EVENT_SETTINGS = 0,        /* data: id, first, last, size, elements */
    TAVIX_EVENT_CLASS2_SUB0 = 1,     /* data: packet bytes 11..63 unchanged */
    TAVIX_EVENT_CLASS2_SUB1 = 2,
    TAVIX_EVENT_CLASS3_SUB0 = 3,
    TAVIX_EVENT_CLASS3_SUB1 = 4,
    TAVIX_EVENT_PROBE_DETAILS = 5,   /* probe number, serial, three values */
    TAVIX_EVENT_PROBE = 6            /* data[0]: probe number */
} TAVIXEventType;

/* One probe measurement (32 bytes). Values are the instrument's readings in
 * host byte order. */
typedef struct TAVIXProbeMeasurement {
    uint64_t timeStamp;
    bool flag1;
    bool flag2;
    int32_t value1;
    int32_t value2;
    int32_t value3;
    int32_t value4;
} TAVIXProbeMeasurement;

/* One instrument event (72 bytes). */
typedef struct TAVIXEvent {
    int32_t type; /* TAVIXEventType */
    uint64_t timeStamp;
    uint8_t data[53];
} TAVIXEvent;

/* The instrument's settings table, in host byte order. */
typedef struct TAVIXSettings {
    uint32_t setting0;
    uint8_t setting1;
    uint8_t setting2[2];
    uint8_t setting3[2];
    uint16_t setting4[2];
    uint8_t setting5[2];
    uint8_t setting6;
    uint8_t setting7;
} TAVIXSettings;

/* Stored calibrator positions as motor steps, and the selected position set. */
typedef struct TAVIXPositionSettings {
    uint16_t positionSet4Steps[4];
    uint16_t positionSet5Steps[5];
    uint16_t positionSet6Steps[6];
    uint8_t selectedPositionSet;
} TAVIXPositionSettings;

/* Layout checks: these records cross the binary interface, with the same
 * size and field offsets in 32-bit and 64-bit processes. */
#define TAVIX_LAYOUT_CHECK(name, cond) typedef char tavix_layout_check_##name[(cond) ? 1 : -1]
TAVIX_LAYOUT_CHECK(event_size, sizeof(TAVIXEvent) == 72);
TAVIX_LAYOUT_CHECK(event_ts, offsetof(TAVIXEvent, timeStamp) == 8);
TAVIX_LAYOUT_CHECK(event_data, offsetof(TAVIXEvent, data) == 16);
TAVIX_LAYOUT_CHECK(meas_size, sizeof(TAVIXProbeMeasurement) == 32);
TAVIX_LAYOUT_CHECK(meas_flag1, offsetof(TAVIXProbeMeasurement, flag1) == 8);
TAVIX_LAYOUT_CHECK(meas_flag2, offsetof(TAVIXProbeMeasurement, flag2) == 9);
TAVIX_LAYOUT_CHECK(meas_value1, offsetof(TAVIXProbeMeasurement, value1) == 12);
TAVIX_LAYOUT_CHECK(meas_value2, offsetof(TAVIXProbeMeasurement, value2) == 16);
TAVIX_LAYOUT_CHECK(meas_value3, offsetof(TAVIXProbeMeasurement, value3) == 20);
TAVIX_LAYOUT_CHECK(meas_value4, offsetof(TAVIXProbeMeasurement, value4) == 24);
TAVIX_LAYOUT_CHECK(settings_size, sizeof(TAVIXSettings) == 20);
TAVIX_LAYOUT_CHECK(settings_s1, offsetof(TAVIXSettings, setting1) == 4);
TAVIX_LAYOUT_CHECK(settings_s2, offsetof(TAVIXSettings, setting2) == 5);
TAVIX_LAYOUT_CHECK(settings_s3, offsetof(TAVIXSettings, setting3) == 7);
TAVIX_LAYOUT_CHECK(settings_s4, offsetof(TAVIXSettings, setting4) == 10);
TAVIX_LAYOUT_CHECK(settings_s5, offsetof(TAVIXSettings, setting5) == 14);
TAVIX_LAYOUT_CHECK(settings_s6, offsetof(TAVIXSettings, setting6) == 16);
TAVIX_LAYOUT_CHECK(settings_s7, offsetof(TAVIXSettings, setting7) == 17);
TAVIX_LAYOUT_CHECK(possettings_size, sizeof(TAVIXPositionSettings) == 32);
TAVIX_LAYOUT_CHECK(possettings_set5, offsetof(TAVIXPositionSettings, positionSet5Steps) == 8);
TAVIX_LAYOUT_CHECK(possettings_set6, offsetof(TAVIXPositionSettings, positionSet6Steps) == 18);
TAVIX_LAYOUT_CHECK(possettings_sel, offsetof(TAVIXPositionSettings, selectedPositionSet) == 30);
TAVIX_LAYOUT_CHECK(bool_size, sizeof(bool) == 1);
#undef TAVIX_LAYOUT_CHECK

/* ------------------------------------------------------------------------ */
/* Link lifecycle, library version, last error text                         */
/* ------------------------------------------------------------------------ */

/* Creates a link and stores its handle: -2 for a null argument (nowhere to
 * store it), -999 when the process holds as many links as it can.
 * Returns: 0, -2, -999. */
TAVIX_API int32_t TAVIX_CALL tavix_open(TAVIXLink** handle);
/* Destroys the link (disconnecting it) and clears *handle. A notification
 * registration that could not be released gives its status (-4, -10, -11;
 * the link is destroyed all the same); -24 when the link could not be torn
 * down (it is kept, *handle unchanged).
 * Returns: 0, -2, -4, -10, -11, -24. */
TAVIX_API int32_t TAVIX_CALL tavix_close(TAVIXLink** handle);
/* Writes the library's version (0, 1, 39, 0: TAVIX_VERSION_MAJOR, _MINOR,
 * _BUILD, _REVISION of the header it was built with) to the non-null
 * pointers.
 * Returns: 0. */
TAVIX_API int32_t TAVIX_CALL tavix_get_library_version(int* major, int* minor, int* build, int* revision);
/* Copies the instrument's last error text (after -305).
 * Returns: 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_get_last_err_desc(TAVIXLink* handle, char* text, int length);

/* ------------------------------------------------------------------------ */
/* Discovery (no link needed)                                               */
/* ------------------------------------------------------------------------ */

/* Number of attached instruments and, when text is non-null and length > 0,
 * their serials separated by commas (as many as fit). Negative when the
 * enumeration failed: setupapi.dll not loaded (-12) or lacking a procedure
 * (-13), an instrument gone while it was listed (-1), any other failure
 * (-1000).
 * Returns: count, -1, -12, -13, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_find_devices(char* text, int length);
/* Number of attached instruments, or the failure of the enumeration as for
 * tavix_find_devices.
 * Returns: count, -12, -13, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_get_num_attached(void);

/* ------------------------------------------------------------------------ */
/* Selection and device-change notifications                                */
/* ------------------------------------------------------------------------ */

/* Selects the instrument at a position of the discovery list.
 * Returns: 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_select_index(TAVIXLink* handle, int index);
/* Selects the instrument by serial (upper case, as listed; exact comparison).
 * A null serial selects no instrument (connect then gives -1); the empty
 * serial selects one whose device path has an empty serial field.
 * Returns: 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_select_serial(TAVIXLink* handle, char* serial);
/* Serial of the selected instrument; -1 when a selection by position does
 * not resolve to an attached instrument.
 * Returns: 0, -1, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_get_selected_serial(TAVIXLink* handle, char* text, int length);
/* Registers a window for device-change messages; -3 for a null window or a
 * registration the system refused.
 * Returns: 0, -2, -3. */
TAVIX_API int32_t TAVIX_CALL tavix_register_for_events(TAVIXLink* handle, void* window);
/* Releases the registration: -4 when the system refused, -10 or -11 when
 * user32.dll is not loaded or lacks the procedure (the registration is
 * dropped in every case).
 * Returns: 0, -2, -4, -10, -11. */
TAVIX_API int32_t TAVIX_CALL tavix_unregister_for_events(TAVIXLink* handle);

/* ------------------------------------------------------------------------ */
/* Connection                                                               */
/* ------------------------------------------------------------------------ */

/* Connects to the selected instrument and reads its firmware version.
 * Resolving the selection gives -1 (not attached), -12, -13 or -1000 (the
 * enumeration failed; the link is disconnected); -5 when the device could
 * not be opened (also when another link or program has the instrument open;
 * one link at a time per instrument); -14, -15 when winusb.dll is not
 * loaded or lacks a procedure; -6 when a reader thread could not be started
 * or one of an earlier connection still runs; -28 when a command of another
 * thread held the link throughout. Once the readers run, the connection
 * stands: an instrument that refuses the version query or does not answer
 * it at all (a bootloader; each answer is awaited for the read time-out, at
 * most 2 s) is connected with no version known (0.0.0, which no firmware
 * gate refuses), and an instrument lost during the set-up is noticed by the
 * next command. Connecting again to the same instrument while the link is
 * healthy keeps the connection and reads the version again. Answers that a
 * last connection to the same instrument still owed (they may wait in its
 * buffer) are dropped first, within the same bound; another instrument owes
 * nothing.
 * Returns: 0, -1, -2, -5, -6, -12, -13, -14, -15, -28, -999, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_connect(TAVIXLink* handle);
/* -20 when the link is not connected; -14, -15, -1000 when the WinUSB
 * interface could not be released (or a reader thread could not be
 * stopped: the link is disconnected all the same).
 * Returns: 0, -2, -14, -15, -20, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_disconnect(TAVIXLink* handle);
/* 0 when connected, -20 when not.
 * Returns: 0, -2, -20. */
TAVIX_API int32_t TAVIX_CALL tavix_is_connected(TAVIXLink* handle);
/* Version texts 0..3; each non-null buffer must hold at least 62 bytes.
 * Text 2 is the firmware version. A request that could not be written
 * gives -21, -25, -27, -999 or -1000 (set exchange).
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_version(TAVIXLink* handle, char* text0, char* text1, char* text2, char* text3);

/* ------------------------------------------------------------------------ */
/* Time-outs                                                                */
/* ------------------------------------------------------------------------ */

/* The time-outs a new link starts with, in milliseconds: how long a command
 * waits for its answer (tavix_set_read_timeout) and the transfer time-out of
 * the OUT pipes (tavix_set_write_timeout). */
#define TAVIX_DEFAULT_READ_TIMEOUT_MS 1000
#define TAVIX_DEFAULT_WRITE_TIMEOUT_MS 1000

/* Transfer time-out of both OUT pipes, ms; applied at once on a connected
 * link (-14, -15, -1000 when WinUSB refused it), else at connection.
 * Returns: 0, -2, -14, -15, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_set_write_timeout(TAVIXLink* handle, int milliseconds);
/* How long a command waits for its response, ms.
 * Returns: 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_set_read_timeout(TAVIXLink* handle, int milliseconds);

/* ------------------------------------------------------------------------ */
/* Measurement and event queues                                             */
/* A queue's lock that cannot be had within a second gives -33.             */
/* ------------------------------------------------------------------------ */

/* Number of measurements queued.
 * Returns: count, -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_get_queue_count(TAVIXLink* handle);
/* Oldest measurement: -29 when the queue is empty, -30 when no measurement
 * ever came.
 * Returns: 0, -2, -29, -30, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_dequeue_reading(TAVIXLink* handle, TAVIXProbeMeasurement* measurement);
/* Latest measurement (not removed): -30 when none ever came.
 * Returns: 0, -2, -30, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_get_latest_reading(TAVIXLink* handle, TAVIXProbeMeasurement* measurement);
/* Empties the measurement queue.
 * Returns: 0, -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_flush_queue(TAVIXLink* handle);
/* Bound of the measurement queue (oldest dropped).
 * Returns: 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_set_max_queue_length(TAVIXLink* handle, uint32_t length);
/* Number of events queued.
 * Returns: count, -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_event_get_queue_count(TAVIXLink* handle);
/* Oldest event: -29 when the queue is empty, -34 when no event ever came.
 * Returns: 0, -2, -29, -33, -34. */
TAVIX_API int32_t TAVIX_CALL tavix_event_dequeue(TAVIXLink* handle, TAVIXEvent* event);
/* Latest event (not removed): -34 when none ever came.
 * Returns: 0, -2, -33, -34. */
TAVIX_API int32_t TAVIX_CALL tavix_event_get_latest(TAVIXLink* handle, TAVIXEvent* event);
/* Empties the event queue.
 * Returns: 0, -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_event_flush_queue(TAVIXLink* handle);
/* Bound of the event queue (oldest dropped).
 * Returns: 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_event_set_max_queue_length(TAVIXLink* handle, uint32_t length);
/* Applies a settings event to the host's records (either may be null); -35
 * for an event that is no settings event or addresses no known setting.
 * Returns: 0, -35. */
TAVIX_API int32_t TAVIX_CALL tavix_event_settings_update(TAVIXEvent event, TAVIXSettings* settings,
                                                         TAVIXPositionSettings* positions);
/* Probe number, serial and values of a probe details event (type 5) or the
 * probe number of a probe event (type 6); -35 for any other event.
 * Returns: 0, -35. */
TAVIX_API int32_t TAVIX_CALL tavix_event_get_probe_details(TAVIXEvent event, uint8_t* probe, char* serial,
                                                           int serialLength, int32_t* value1, int32_t* value2,
                                                           int32_t* value3);

/* ------------------------------------------------------------------------ */
/* Calibrator motion and positions                                          */
/* Every command is one exchange with the instrument (sets exchange and     */
/* reply). Gated ones (firmware 0.1 and later) give -36 on older firmware   */
/* and range-checked ones -52, both before anything is sent.                */
/* Narrow integer arguments use their low 8 or 16 bits.                     */
/* ------------------------------------------------------------------------ */

/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_abort_move(TAVIXLink* handle);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_tune_calibrator(TAVIXLink* handle);
/* Range-checked: a length its unit's wire form cannot carry (not finite,
 * negative, too large).
 * Returns: 0, -2, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_move_to_length(TAVIXLink* handle, double length, TAVIXCalibratorUnit unit);
/* step: unsigned 16-bit.
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_move_to_step(TAVIXLink* handle, int step);
/* position within the selected set: unsigned 8-bit.
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_move_to_position(TAVIXLink* handle, int position);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_move_to_position_in_set(TAVIXLink* handle, int position, int positionSet);
/* Bounds per unit (pairs for units 0, 1, 2) and in motor steps.
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_bounds(TAVIXLink* handle, double* unit0First, double* unit0Second,
                                                         double* unit1First, double* unit1Second, double* unit2First,
                                                         double* unit2Second, uint16_t* steps);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_position_set(TAVIXLink* handle, uint8_t* positionSet);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_set_position_set(TAVIXLink* handle, int positionSet);
/* Gated; set 4, 5 or 6; positions must hold `set` elements. Range-checked:
 * a unit other than 0, 1, 2 or another set.
 * Returns: 0, -2, -36, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_positions(TAVIXLink* handle, TAVIXCalibratorUnit unit,
                                                            int positionSet, double* positions);
/* Gated; set 4, 5 or 6 (range-checked).
 * Returns: 0, -2, -36, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_positions_steps(TAVIXLink* handle, int positionSet,
                                                                  uint16_t* positions);
/* Gated; range-checked: the unit, the set, and a value the unit's wire
 * form cannot carry.
 * Returns: 0, -2, -36, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_set_calibrator_position(TAVIXLink* handle, int positionSet, int position,
                                                           double value, TAVIXCalibratorUnit unit);
/* Gated; set 4, 5 or 6 (range-checked).
 * Returns: 0, -2, -36, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_set_calibrator_position_steps(TAVIXLink* handle, int positionSet, int position,
                                                                 int steps);
/* The selected set (from every firmware) and, gated, the three sets in
 * steps; on older firmware -36 with only the selected set filled. A null
 * record gives 0 and sends nothing.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_position_settings(TAVIXLink* handle,
                                                                    TAVIXPositionSettings* settings);

/* ------------------------------------------------------------------------ */
/* Calibration records                                                      */
/* Every command is one exchange with the instrument (sets exchange and     */
/* reply); gated ones and range-checked ones as for the calibrator.         */
/* ------------------------------------------------------------------------ */

/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_abort_calibration(TAVIXLink* handle);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_enable(TAVIXLink* handle);
/* Gated; range-checked: a value that is not finite or whose whole part
 * does not fit the text field.
 * Returns: 0, -2, -36, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_start_auto_calibration(TAVIXLink* handle, double value);
/* Gated; range-checked as tavix_calibration_start_auto_calibration.
 * Returns: 0, -2, -36, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_bore_diameter(TAVIXLink* handle, double diameter);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_factory_position_calibration(TAVIXLink* handle);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_factory_bore_diameter(TAVIXLink* handle);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_past_position_calibration(TAVIXLink* handle, int index);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_past_bore_diameter(TAVIXLink* handle, int index);
/* Calibration in use.
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_calibration(TAVIXLink* handle, int32_t* value1, double* value2,
                                                              bool* flag, int16_t* value4, double* value5);
/* Position calibration records. Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_user_position_calibration(TAVIXLink* handle, bool* flag1, int32_t* value2,
                                                                 bool* flag3, int16_t* value4, double* value5);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_factory_position_calibration(TAVIXLink* handle, bool* flag1,
                                                                    int32_t* value2, bool* flag3, int16_t* value4,
                                                                    double* value5);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_past_position_calibration(TAVIXLink* handle, int index, bool* flag1,
                                                                 int32_t* value2, bool* flag3, int16_t* value4,
                                                                 double* value5);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_past_position_calibration_count(TAVIXLink* handle, uint8_t* count);
/* Bore diameter records. Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_user_bore_diameter(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                          double* diameter);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_factory_bore_diameter(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                             double* diameter);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_past_bore_diameter(TAVIXLink* handle, int index, bool* flag1, bool* flag2,
                                                          double* diameter);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_past_bore_diameter_count(TAVIXLink* handle, uint8_t* count);

/* ------------------------------------------------------------------------ */
/* Preamp and settings                                                      */
/* Every command is one exchange with the instrument (sets exchange and     */
/* reply); the gated one as for the calibrator.                             */
/* ------------------------------------------------------------------------ */

/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_set_gain(TAVIXLink* handle, int probe, int gain);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_gain(TAVIXLink* handle, int probe, uint8_t* gain);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_set_mic_response(TAVIXLink* handle, int probe, int response);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_reset_preamp(TAVIXLink* handle);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_reset_defaults(TAVIXLink* handle);
/* Gated.
 * Returns: 0, -2, -36, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_reset_setting(TAVIXLink* handle, TAVIXSettingValue setting);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_settings(TAVIXLink* handle, TAVIXSettings* settings);

/* ------------------------------------------------------------------------ */
/* System and probe information                                             */
/* Every command is one exchange with the instrument (sets exchange and     */
/* reply, or the part of reply its answer can give).                        */
/* ------------------------------------------------------------------------ */

/* Concatenated plug-in serials. Packets of the answer that do not start
 * with the sync byte are passed over, so no -31.
 * Returns: 0, -2, exchange, -32, -52, -53, -54, -55, -56, -57, -305. */
TAVIX_API int32_t TAVIX_CALL tavix_get_plugin_serials(TAVIXLink* handle, char* text, int length);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_controller_serial(TAVIXLink* handle, char* text, int length);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_system_status(TAVIXLink* handle, bool* out1, double* out2, double* out3,
                                                     double* out4, int* out5, uint8_t* out6, bool* out7,
                                                     uint8_t* out8, uint8_t* out9);
/* 0 whether the instrument is ready or not (*ready tells); a status packet
 * other than "not ready" is no answer to the query (-32).
 * Returns: 0, -2, exchange, -31, -32. */
TAVIX_API int32_t TAVIX_CALL tavix_is_system_ready(TAVIXLink* handle, bool* ready, uint8_t* detail);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_current_timestamp(TAVIXLink* handle, unsigned long long* timeStamp);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_number_of_probes(TAVIXLink* handle, uint8_t* count, bool* flag1,
                                                        bool* flag2);
/* 0 when the instrument acknowledges the probe as present, its refusal
 * otherwise.
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_is_probe_present(TAVIXLink* handle, int probe);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_probe_serial(TAVIXLink* handle, int probe, char* text, int length);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_probe_service_date(TAVIXLink* handle, int probe, int* value1, int* value2,
                                                          int* value3);
/* Range-checked: hundredths of the temperature must fit 16 bits unsigned.
 * Returns: 0, -2, -52, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_set_heater_temperature(TAVIXLink* handle, int probe, double temperature);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_get_heater_temperature(TAVIXLink* handle, int probe, double* temperature1,
                                                          double* temperature2);
/* Measurement rate (passed as unsigned).
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_set_read_rate(TAVIXLink* handle, int rate);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_reboot(TAVIXLink* handle);
/* Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_reboot_to_bootloader(TAVIXLink* handle);

/* ------------------------------------------------------------------------ */
/* Bootloader (instrument rebooted into its bootloader first)               */
/* Framed commands are one exchange of frames with the bootloader (sets     */
/* exchange, reply and framed).                                             */
/* ------------------------------------------------------------------------ */

/* Returns: 0, -2, exchange, reply, framed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_read_version(TAVIXLink* handle, uint8_t* major, uint8_t* minor);
/* Returns: 0, -2, exchange, reply, framed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_erase_app(TAVIXLink* handle);
/* One binary Intel HEX record: -405 no data, -406 malformed (nothing sent).
 * Returns: 0, -2, -405, -406, exchange, reply, framed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_program_app(TAVIXLink* handle, uint8_t* record, unsigned int length);
/* One Intel HEX record as text (":10000000..."): -405 no data, -406
 * malformed (nothing sent).
 * Returns: 0, -2, -405, -406, exchange, reply, framed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_program_app_ascii(TAVIXLink* handle, char* record, unsigned int length);
/* CRC the instrument computes over its memory (start, end as the instrument defines).
 * Returns: 0, -2, exchange, reply, framed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_read_crc(TAVIXLink* handle, unsigned int value1, unsigned int value2,
                                                  unsigned short* crc);
/* The bootloader starts the application without answering: only the
 * statuses of sending the frame (set exchange without -22).
 * Returns: 0, -2, -20, -21, -23, -25, -27, -28, -999, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_jump_to_app(TAVIXLink* handle);
/* field1 and field2 receive 16 bytes each. One exchange of one packet each
 * way (sets exchange and reply).
 * Returns: 0, -2, exchange, reply. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_check_application(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                           uint8_t* field1, uint8_t* field2);

#ifdef __cplusplus
}
#endif

#endif /* TAVIXCONNECT_H */

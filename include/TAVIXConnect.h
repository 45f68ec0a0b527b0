/*
 * TAVIXConnect: host library for TAVIX USB instruments.
 *
 * One flat C interface. Every function returns a signed 32-bit status: 0 for
 * success, a negative TAVIXError otherwise (a few queries return a count).
 * Output pointers may be null: that value is then not stored. Text outputs
 * take a buffer and its length and are terminated whenever the length is at
 * least 1.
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

/* Creates a link; stores its handle. Returns 0 (-2 for a null argument). */
TAVIX_API int32_t TAVIX_CALL tavix_open(TAVIXLink** handle);
/* Destroys the link (disconnecting it) and clears *handle. Returns 0, -2, or
 * the status of releasing a notification registration (-4, -10, -11, -1000);
 * -24 when the link could not be torn down (it is kept, *handle unchanged). */
TAVIX_API int32_t TAVIX_CALL tavix_close(TAVIXLink** handle);
/* Writes the library's version (0, 1, 39, 0: TAVIX_VERSION_MAJOR, _MINOR,
 * _BUILD, _REVISION of the header it was built with) to the non-null
 * pointers. Returns 0. */
TAVIX_API int32_t TAVIX_CALL tavix_get_library_version(int* major, int* minor, int* build, int* revision);
/* Copies the instrument's last error text (after -305). Returns 0 or -2. */
TAVIX_API int32_t TAVIX_CALL tavix_get_last_err_desc(TAVIXLink* handle, char* text, int length);

/* ------------------------------------------------------------------------ */
/* Discovery (no link needed)                                               */
/* ------------------------------------------------------------------------ */

/* Number of attached instruments (>= 0) and, when text is non-null and
 * length > 0, their serials separated by commas. Negative: -12, -13, -1000, -1. */
TAVIX_API int32_t TAVIX_CALL tavix_find_devices(char* text, int length);
/* Number of attached instruments, or -12, -13, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_get_num_attached(void);

/* ------------------------------------------------------------------------ */
/* Selection and device-change notifications                                */
/* ------------------------------------------------------------------------ */

/* Selects the instrument at a position of the discovery list. Returns 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_select_index(TAVIXLink* handle, int index);
/* Selects the instrument by serial (upper case, as listed; exact comparison).
 * A null serial selects no instrument (connect then gives -1); the empty
 * serial selects one whose device path has an empty serial field. Returns 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_select_serial(TAVIXLink* handle, char* serial);
/* Serial of the selected instrument. Returns 0, -1 (not attached), -2. */
TAVIX_API int32_t TAVIX_CALL tavix_get_selected_serial(TAVIXLink* handle, char* text, int length);
/* Registers a window for device-change messages. Returns 0, -2, -3. */
TAVIX_API int32_t TAVIX_CALL tavix_register_for_events(TAVIXLink* handle, void* window);
/* Returns 0, -2, -4, -10, -11. */
TAVIX_API int32_t TAVIX_CALL tavix_unregister_for_events(TAVIXLink* handle);

/* ------------------------------------------------------------------------ */
/* Connection                                                               */
/* ------------------------------------------------------------------------ */

/* Connects to the selected instrument and reads its firmware version.
 * Returns 0, -1, -2, -5 (the device could not be opened: also when another
 * link or program has the instrument open; one link at a time per
 * instrument), -6, -12, -13, -14, -15, -1000, or the status of a version
 * query that got no answer at all (-21, -22, -23, -28; the link is then left
 * disconnected). An instrument that refuses the version query (one in its
 * bootloader) is connected with no version known. */
TAVIX_API int32_t TAVIX_CALL tavix_connect(TAVIXLink* handle);
/* Returns 0, -2, -20 (not connected), -14, -15, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_disconnect(TAVIXLink* handle);
/* Returns 0 when connected, -20 when not, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_is_connected(TAVIXLink* handle);
/* Version texts 0..3; each non-null buffer must hold at least 62 bytes.
 * Text 2 is the firmware version. Returns 0, -2, -20..-28, -31, -32, -52..-57, -305,
 * and -999 or -1000 when the request could not be written. */
TAVIX_API int32_t TAVIX_CALL tavix_get_version(TAVIXLink* handle, char* text0, char* text1, char* text2, char* text3);

/* ------------------------------------------------------------------------ */
/* Time-outs                                                                */
/* ------------------------------------------------------------------------ */

/* Transfer time-out of both OUT pipes, ms. Returns 0, -2, -14, -15, -1000. */
TAVIX_API int32_t TAVIX_CALL tavix_set_write_timeout(TAVIXLink* handle, int milliseconds);
/* How long a command waits for its response, ms. Returns 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_set_read_timeout(TAVIXLink* handle, int milliseconds);

/* ------------------------------------------------------------------------ */
/* Measurement and event queues                                             */
/* ------------------------------------------------------------------------ */

/* Count (>= 0), or -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_get_queue_count(TAVIXLink* handle);
/* Oldest measurement. Returns 0, -2, -29 (empty), -30 (none yet), -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_dequeue_reading(TAVIXLink* handle, TAVIXProbeMeasurement* measurement);
/* Latest measurement (not removed). Returns 0, -2, -30, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_get_latest_reading(TAVIXLink* handle, TAVIXProbeMeasurement* measurement);
/* Returns 0, -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_flush_queue(TAVIXLink* handle);
/* Bound of the measurement queue (oldest dropped). Returns 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_probe_set_max_queue_length(TAVIXLink* handle, uint32_t length);
/* Count (>= 0), or -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_event_get_queue_count(TAVIXLink* handle);
/* Oldest event. Returns 0, -2, -29 (empty), -34 (none yet), -33. */
TAVIX_API int32_t TAVIX_CALL tavix_event_dequeue(TAVIXLink* handle, TAVIXEvent* event);
/* Latest event (not removed). Returns 0, -2, -34, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_event_get_latest(TAVIXLink* handle, TAVIXEvent* event);
/* Returns 0, -2, -33. */
TAVIX_API int32_t TAVIX_CALL tavix_event_flush_queue(TAVIXLink* handle);
/* Bound of the event queue (oldest dropped). Returns 0, -2. */
TAVIX_API int32_t TAVIX_CALL tavix_event_set_max_queue_length(TAVIXLink* handle, uint32_t length);
/* Applies a settings event to the host's records (either may be null).
 * Returns 0 or -35. */
TAVIX_API int32_t TAVIX_CALL tavix_event_settings_update(TAVIXEvent event, TAVIXSettings* settings,
                                                         TAVIXPositionSettings* positions);
/* Probe number, serial and values of a probe details event (type 5) or the
 * probe number of a probe event (type 6). Returns 0 or -35. */
TAVIX_API int32_t TAVIX_CALL tavix_event_get_probe_details(TAVIXEvent event, uint8_t* probe, char* serial,
                                                           int serialLength, int32_t* value1, int32_t* value2,
                                                           int32_t* value3);

/* ------------------------------------------------------------------------ */
/* Calibrator motion and positions                                          */
/* Acknowledged commands return 0, -2, -20..-28, -31, -32, -52..-57, -305.  */
/* Gated ones (firmware 0.1) also -36; range-checked ones -52 before sending.*/
/* Narrow integer arguments use their low 8 or 16 bits.                     */
/* ------------------------------------------------------------------------ */

TAVIX_API int32_t TAVIX_CALL tavix_abort_move(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_tune_calibrator(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_move_to_length(TAVIXLink* handle, double length, TAVIXCalibratorUnit unit);
/* step: unsigned 16-bit */
TAVIX_API int32_t TAVIX_CALL tavix_move_to_step(TAVIXLink* handle, int step);
/* position within the selected set: unsigned 8-bit */
TAVIX_API int32_t TAVIX_CALL tavix_move_to_position(TAVIXLink* handle, int position);
TAVIX_API int32_t TAVIX_CALL tavix_move_to_position_in_set(TAVIXLink* handle, int position, int positionSet);
/* Bounds per unit (pairs for units 0, 1, 2) and in motor steps. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_bounds(TAVIXLink* handle, double* unit0First, double* unit0Second,
                                                         double* unit1First, double* unit1Second, double* unit2First,
                                                         double* unit2Second, uint16_t* steps);
TAVIX_API int32_t TAVIX_CALL tavix_get_position_set(TAVIXLink* handle, uint8_t* positionSet);
/* Gated. */
TAVIX_API int32_t TAVIX_CALL tavix_set_position_set(TAVIXLink* handle, int positionSet);
/* Gated; set 4, 5 or 6; positions must hold `set` elements. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_positions(TAVIXLink* handle, TAVIXCalibratorUnit unit,
                                                            int positionSet, double* positions);
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_positions_steps(TAVIXLink* handle, int positionSet,
                                                                  uint16_t* positions);
TAVIX_API int32_t TAVIX_CALL tavix_set_calibrator_position(TAVIXLink* handle, int positionSet, int position,
                                                           double value, TAVIXCalibratorUnit unit);
TAVIX_API int32_t TAVIX_CALL tavix_set_calibrator_position_steps(TAVIXLink* handle, int positionSet, int position,
                                                                 int steps);
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_position_settings(TAVIXLink* handle,
                                                                    TAVIXPositionSettings* settings);

/* ------------------------------------------------------------------------ */
/* Calibration records                                                      */
/* ------------------------------------------------------------------------ */

TAVIX_API int32_t TAVIX_CALL tavix_abort_calibration(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_enable(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_start_auto_calibration(TAVIXLink* handle, double value);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_bore_diameter(TAVIXLink* handle, double diameter);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_factory_position_calibration(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_factory_bore_diameter(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_past_position_calibration(TAVIXLink* handle, int index);
TAVIX_API int32_t TAVIX_CALL tavix_calibration_set_to_past_bore_diameter(TAVIXLink* handle, int index);
/* Calibration in use. */
TAVIX_API int32_t TAVIX_CALL tavix_get_calibrator_calibration(TAVIXLink* handle, int32_t* value1, double* value2,
                                                              bool* flag, int16_t* value4, double* value5);
/* Position calibration records. */
TAVIX_API int32_t TAVIX_CALL tavix_get_user_position_calibration(TAVIXLink* handle, bool* flag1, int32_t* value2,
                                                                 bool* flag3, int16_t* value4, double* value5);
TAVIX_API int32_t TAVIX_CALL tavix_get_factory_position_calibration(TAVIXLink* handle, bool* flag1,
                                                                    int32_t* value2, bool* flag3, int16_t* value4,
                                                                    double* value5);
TAVIX_API int32_t TAVIX_CALL tavix_get_past_position_calibration(TAVIXLink* handle, int index, bool* flag1,
                                                                 int32_t* value2, bool* flag3, int16_t* value4,
                                                                 double* value5);
TAVIX_API int32_t TAVIX_CALL tavix_get_past_position_calibration_count(TAVIXLink* handle, uint8_t* count);
/* Bore diameter records. */
TAVIX_API int32_t TAVIX_CALL tavix_get_user_bore_diameter(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                          double* diameter);
TAVIX_API int32_t TAVIX_CALL tavix_get_factory_bore_diameter(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                             double* diameter);
TAVIX_API int32_t TAVIX_CALL tavix_get_past_bore_diameter(TAVIXLink* handle, int index, bool* flag1, bool* flag2,
                                                          double* diameter);
TAVIX_API int32_t TAVIX_CALL tavix_get_past_bore_diameter_count(TAVIXLink* handle, uint8_t* count);

/* ------------------------------------------------------------------------ */
/* Preamp and settings                                                      */
/* ------------------------------------------------------------------------ */

TAVIX_API int32_t TAVIX_CALL tavix_set_gain(TAVIXLink* handle, int probe, int gain);
TAVIX_API int32_t TAVIX_CALL tavix_get_gain(TAVIXLink* handle, int probe, uint8_t* gain);
TAVIX_API int32_t TAVIX_CALL tavix_set_mic_response(TAVIXLink* handle, int probe, int response);
TAVIX_API int32_t TAVIX_CALL tavix_reset_preamp(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_reset_defaults(TAVIXLink* handle);
/* Gated. */
TAVIX_API int32_t TAVIX_CALL tavix_reset_setting(TAVIXLink* handle, TAVIXSettingValue setting);
TAVIX_API int32_t TAVIX_CALL tavix_get_settings(TAVIXLink* handle, TAVIXSettings* settings);

/* ------------------------------------------------------------------------ */
/* System and probe information                                             */
/* ------------------------------------------------------------------------ */

/* Concatenated plug-in serials. */
TAVIX_API int32_t TAVIX_CALL tavix_get_plugin_serials(TAVIXLink* handle, char* text, int length);
TAVIX_API int32_t TAVIX_CALL tavix_get_controller_serial(TAVIXLink* handle, char* text, int length);
TAVIX_API int32_t TAVIX_CALL tavix_get_system_status(TAVIXLink* handle, bool* out1, double* out2, double* out3,
                                                     double* out4, int* out5, uint8_t* out6, bool* out7,
                                                     uint8_t* out8, uint8_t* out9);
TAVIX_API int32_t TAVIX_CALL tavix_is_system_ready(TAVIXLink* handle, bool* ready, uint8_t* detail);
TAVIX_API int32_t TAVIX_CALL tavix_get_current_timestamp(TAVIXLink* handle, unsigned long long* timeStamp);
TAVIX_API int32_t TAVIX_CALL tavix_get_number_of_probes(TAVIXLink* handle, uint8_t* count, bool* flag1,
                                                        bool* flag2);
/* 0 when the instrument acknowledges the probe as present. */
TAVIX_API int32_t TAVIX_CALL tavix_is_probe_present(TAVIXLink* handle, int probe);
TAVIX_API int32_t TAVIX_CALL tavix_get_probe_serial(TAVIXLink* handle, int probe, char* text, int length);
TAVIX_API int32_t TAVIX_CALL tavix_get_probe_service_date(TAVIXLink* handle, int probe, int* value1, int* value2,
                                                          int* value3);
TAVIX_API int32_t TAVIX_CALL tavix_set_heater_temperature(TAVIXLink* handle, int probe, double temperature);
TAVIX_API int32_t TAVIX_CALL tavix_get_heater_temperature(TAVIXLink* handle, int probe, double* temperature1,
                                                          double* temperature2);
/* Measurement rate (passed as unsigned). */
TAVIX_API int32_t TAVIX_CALL tavix_probe_set_read_rate(TAVIXLink* handle, int rate);
TAVIX_API int32_t TAVIX_CALL tavix_reboot(TAVIXLink* handle);
TAVIX_API int32_t TAVIX_CALL tavix_reboot_to_bootloader(TAVIXLink* handle);

/* ------------------------------------------------------------------------ */
/* Bootloader (instrument rebooted into its bootloader first)               */
/* Framed commands also return -400..-404.                                  */
/* ------------------------------------------------------------------------ */

TAVIX_API int32_t TAVIX_CALL tavix_btldr_read_version(TAVIXLink* handle, uint8_t* major, uint8_t* minor);
TAVIX_API int32_t TAVIX_CALL tavix_btldr_erase_app(TAVIXLink* handle);
/* One binary Intel HEX record. -405 no data, -406 malformed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_program_app(TAVIXLink* handle, uint8_t* record, unsigned int length);
/* One Intel HEX record as text (":10000000..."). -405 no data, -406 malformed. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_program_app_ascii(TAVIXLink* handle, char* record, unsigned int length);
/* CRC the instrument computes over its memory (start, end as the instrument defines). */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_read_crc(TAVIXLink* handle, unsigned int value1, unsigned int value2,
                                                  unsigned short* crc);
TAVIX_API int32_t TAVIX_CALL tavix_btldr_jump_to_app(TAVIXLink* handle);
/* field1 and field2 receive 16 bytes each. */
TAVIX_API int32_t TAVIX_CALL tavix_btldr_check_application(TAVIXLink* handle, bool* flag1, bool* flag2,
                                                           uint8_t* field1, uint8_t* field2);

#ifdef __cplusplus
}
#endif

#endif /* TAVIXCONNECT_H */

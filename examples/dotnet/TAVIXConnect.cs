// P/Invoke declarations of TAVIXConnect for C# (.NET Framework, .NET, Mono):
// every function, record and enumeration of TAVIXConnect.h.
//
// One set of declarations serves every width:
// - 64-bit Windows (x64) and other 64-bit systems have a single calling
//   convention, and CallingConvention is ignored there;
// - 32-bit Windows (x86) needs CallingConvention.StdCall, which the library's
//   functions use (TAVIX_CALL is __stdcall there), so every declaration states
//   it. Another convention would unbalance the stack on every call.
// The process loads TAVIXConnect.dll of its own width: a 64-bit process the
// x64 DLL, a 32-bit one the x86 DLL ("AnyCPU" programs run as 64-bit on 64-bit
// Windows unless "Prefer 32-bit" is set). On Linux the name resolves to
// libTAVIXConnect.so.
//
// The records keep the header's layout (natural alignment, the default of
// LayoutKind.Sequential); their sizes are 32, 72, 20 and 32 bytes on every
// width. C bool is one byte (UnmanagedType.U1). Text outputs take a
// StringBuilder with its Capacity as the length; the library always
// terminates them. Every function returns a status: 0, or a negative
// TAVIXError (a few return a count instead).
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace TAVIX
{
    public enum TAVIXError
    {
        TAVIX_OK = 0,
        TAVIX_ERR_NOT_FOUND = -1,
        TAVIX_ERR_INVALID_HANDLE = -2,
        TAVIX_ERR_REGISTER_NOTIFICATION = -3,
        TAVIX_ERR_UNREGISTER_NOTIFICATION = -4,
        TAVIX_ERR_OPEN_DEVICE = -5,
        TAVIX_ERR_START_THREADS = -6,
        TAVIX_ERR_USER32_NOT_LOADED = -10,
        TAVIX_ERR_USER32_PROC_MISSING = -11,
        TAVIX_ERR_SETUPAPI_NOT_LOADED = -12,
        TAVIX_ERR_SETUPAPI_PROC_MISSING = -13,
        TAVIX_ERR_WINUSB_NOT_LOADED = -14,
        TAVIX_ERR_WINUSB_PROC_MISSING = -15,
        TAVIX_ERR_NOT_CONNECTED = -20,
        TAVIX_ERR_WRITE_TIMEOUT = -21,
        TAVIX_ERR_READ_TIMEOUT = -22,
        TAVIX_ERR_LINK_CLOSED = -23,
        TAVIX_ERR_CLOSE_FAILED = -24,
        TAVIX_ERR_IO_PENDING = -25,
        TAVIX_ERR_INVALID_PIPE = -26,
        TAVIX_ERR_INVALID_DEVICE_HANDLE = -27,
        TAVIX_ERR_BUSY = -28,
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
        TAVIX_ERR_DEVICE_MESSAGE = -305,
        TAVIX_ERR_BTLDR_NO_FRAME_START = -400,
        TAVIX_ERR_BTLDR_NO_FRAME_END = -401,
        TAVIX_ERR_BTLDR_BAD_FRAME = -402,
        TAVIX_ERR_BTLDR_EMPTY_RESPONSE = -403,
        TAVIX_ERR_BTLDR_BAD_RESPONSE = -404,
        TAVIX_ERR_BTLDR_NO_DATA = -405,
        TAVIX_ERR_BTLDR_BAD_RECORD = -406,
        TAVIX_ERR_OUT_OF_MEMORY = -999,
        TAVIX_ERR_GENERAL = -1000,
    }

    public enum TAVIXCalibratorUnit
    {
        TAVIX_UNIT_MILLIMETRE = 0,
        TAVIX_UNIT_INCH = 1,
        TAVIX_UNIT_CENTIMETRE = 2
    }

    public enum TAVIXSettingValue
    {
        TAVIX_SETTING_0 = 0x00,
        TAVIX_SETTING_1 = 0x01,
        TAVIX_SETTING_2 = 0x02,
        TAVIX_SETTING_3 = 0x03,
        TAVIX_SETTING_4 = 0x04,
        TAVIX_SETTING_5 = 0x05,
        TAVIX_SETTING_6 = 0x06,
        TAVIX_SETTING_7 = 0x07
    }

    public enum TAVIXEventType
    {
        TAVIX_EVENT_SETTINGS = 0,
        TAVIX_EVENT_CLASS2_SUB0 = 1,
        TAVIX_EVENT_CLASS2_SUB1 = 2,
        TAVIX_EVENT_CLASS3_SUB0 = 3,
        TAVIX_EVENT_CLASS3_SUB1 = 4,
        TAVIX_EVENT_PROBE_DETAILS = 5,
        TAVIX_EVENT_PROBE = 6
    }

    /// <summary>One probe measurement (32 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TAVIXProbeMeasurement
    {
        public ulong timeStamp;
        [MarshalAs(UnmanagedType.U1)] public bool flag1;
        [MarshalAs(UnmanagedType.U1)] public bool flag2;
        public int value1;
        public int value2;
        public int value3;
        public int value4;
    }

    /// <summary>One instrument event (72 bytes). Passed by value to
    /// tavix_event_settings_update and tavix_event_get_probe_details.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TAVIXEvent
    {
        public int type; // TAVIXEventType
        public ulong timeStamp;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 53)] public byte[] data;

        /// <summary>An event of a type with all data bytes zero.</summary>
        public static TAVIXEvent Create(TAVIXEventType type)
        {
            return new TAVIXEvent { type = (int)type, data = new byte[53] };
        }
    }

    /// <summary>The instrument's settings table (20 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TAVIXSettings
    {
        public uint setting0;
        public byte setting1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] setting2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] setting3;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public ushort[] setting4;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] setting5;
        public byte setting6;
        public byte setting7;

        /// <summary>A table with every field zero and its arrays allocated, as
        /// a record passed by reference must have them.</summary>
        public static TAVIXSettings Create()
        {
            return new TAVIXSettings
            {
                setting2 = new byte[2], setting3 = new byte[2], setting4 = new ushort[2], setting5 = new byte[2]
            };
        }
    }

    /// <summary>Stored calibrator positions as motor steps, and the selected
    /// position set (32 bytes).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TAVIXPositionSettings
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public ushort[] positionSet4Steps;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public ushort[] positionSet5Steps;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public ushort[] positionSet6Steps;
        public byte selectedPositionSet;

        /// <summary>A record with every field zero and its arrays allocated.</summary>
        public static TAVIXPositionSettings Create()
        {
            return new TAVIXPositionSettings
            {
                positionSet4Steps = new ushort[4], positionSet5Steps = new ushort[5], positionSet6Steps = new ushort[6]
            };
        }
    }

    /// <summary>The functions of TAVIXConnect, under their C names. A link
    /// handle is an IntPtr; IntPtr.Zero is no link.</summary>
    public static class TAVIXConnect
    {
        public const string Library = "TAVIXConnect";
        public const CallingConvention Convention = CallingConvention.StdCall;

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_open(out IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_close(ref IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_library_version(
            out int major, out int minor, out int build, out int revision);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_last_err_desc(IntPtr handle, StringBuilder text, int length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_find_devices(StringBuilder text, int length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_num_attached();

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_select_index(IntPtr handle, int index);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_select_serial(IntPtr handle, string serial);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_selected_serial(IntPtr handle, StringBuilder text, int length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_register_for_events(IntPtr handle, IntPtr window);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_unregister_for_events(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_connect(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_disconnect(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_is_connected(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_version(
            IntPtr handle, StringBuilder text0, StringBuilder text1, StringBuilder text2, StringBuilder text3);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_write_timeout(IntPtr handle, int milliseconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_read_timeout(IntPtr handle, int milliseconds);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_probe_get_queue_count(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_probe_dequeue_reading(IntPtr handle, out TAVIXProbeMeasurement measurement);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_probe_get_latest_reading(IntPtr handle, out TAVIXProbeMeasurement measurement);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_probe_flush_queue(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_probe_set_max_queue_length(IntPtr handle, uint length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_get_queue_count(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_dequeue(IntPtr handle, out TAVIXEvent @event);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_get_latest(IntPtr handle, out TAVIXEvent @event);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_flush_queue(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_set_max_queue_length(IntPtr handle, uint length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_settings_update(
            TAVIXEvent @event, ref TAVIXSettings settings, ref TAVIXPositionSettings positions);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_event_get_probe_details(
            TAVIXEvent @event, out byte probe, StringBuilder serial, int serialLength, out int value1, out int value2,
            out int value3);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_abort_move(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_tune_calibrator(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_move_to_length(IntPtr handle, double length, TAVIXCalibratorUnit unit);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_move_to_step(IntPtr handle, int step);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_move_to_position(IntPtr handle, int position);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_move_to_position_in_set(IntPtr handle, int position, int positionSet);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_calibrator_bounds(
            IntPtr handle, out double unit0First, out double unit0Second, out double unit1First,
            out double unit1Second, out double unit2First, out double unit2Second, out ushort steps);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_position_set(IntPtr handle, out byte positionSet);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_position_set(IntPtr handle, int positionSet);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_calibrator_positions(
            IntPtr handle, TAVIXCalibratorUnit unit, int positionSet, [Out] double[] positions);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_calibrator_positions_steps(
            IntPtr handle, int positionSet, [Out] ushort[] positions);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_calibrator_position(
            IntPtr handle, int positionSet, int position, double value, TAVIXCalibratorUnit unit);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_calibrator_position_steps(
            IntPtr handle, int positionSet, int position, int steps);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_calibrator_position_settings(
            IntPtr handle, out TAVIXPositionSettings settings);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_abort_calibration(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_enable(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_start_auto_calibration(IntPtr handle, double value);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_set_bore_diameter(IntPtr handle, double diameter);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_set_to_factory_position_calibration(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_set_to_factory_bore_diameter(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_set_to_past_position_calibration(IntPtr handle, int index);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_calibration_set_to_past_bore_diameter(IntPtr handle, int index);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_calibrator_calibration(
            IntPtr handle, out int value1, out double value2, [MarshalAs(UnmanagedType.U1)] out bool flag,
            out short value4, out double value5);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_user_position_calibration(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool flag1, out int value2,
            [MarshalAs(UnmanagedType.U1)] out bool flag3, out short value4, out double value5);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_factory_position_calibration(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool flag1, out int value2,
            [MarshalAs(UnmanagedType.U1)] out bool flag3, out short value4, out double value5);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_past_position_calibration(
            IntPtr handle, int index, [MarshalAs(UnmanagedType.U1)] out bool flag1, out int value2,
            [MarshalAs(UnmanagedType.U1)] out bool flag3, out short value4, out double value5);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_past_position_calibration_count(IntPtr handle, out byte count);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_user_bore_diameter(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool flag1, [MarshalAs(UnmanagedType.U1)] out bool flag2,
            out double diameter);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_factory_bore_diameter(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool flag1, [MarshalAs(UnmanagedType.U1)] out bool flag2,
            out double diameter);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_past_bore_diameter(
            IntPtr handle, int index, [MarshalAs(UnmanagedType.U1)] out bool flag1,
            [MarshalAs(UnmanagedType.U1)] out bool flag2, out double diameter);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_past_bore_diameter_count(IntPtr handle, out byte count);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_gain(IntPtr handle, int probe, int gain);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_gain(IntPtr handle, int probe, out byte gain);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_mic_response(IntPtr handle, int probe, int response);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_reset_preamp(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_reset_defaults(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_reset_setting(IntPtr handle, TAVIXSettingValue setting);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_settings(IntPtr handle, out TAVIXSettings settings);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_plugin_serials(IntPtr handle, StringBuilder text, int length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_controller_serial(IntPtr handle, StringBuilder text, int length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_system_status(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool out1, out double out2, out double out3,
            out double out4, out int out5, out byte out6, [MarshalAs(UnmanagedType.U1)] out bool out7, out byte out8,
            out byte out9);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_is_system_ready(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool ready, out byte detail);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_current_timestamp(IntPtr handle, out ulong timeStamp);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_number_of_probes(
            IntPtr handle, out byte count, [MarshalAs(UnmanagedType.U1)] out bool flag1,
            [MarshalAs(UnmanagedType.U1)] out bool flag2);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_is_probe_present(IntPtr handle, int probe);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_probe_serial(IntPtr handle, int probe, StringBuilder text, int length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_probe_service_date(
            IntPtr handle, int probe, out int value1, out int value2, out int value3);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_set_heater_temperature(IntPtr handle, int probe, double temperature);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_get_heater_temperature(
            IntPtr handle, int probe, out double temperature1, out double temperature2);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_probe_set_read_rate(IntPtr handle, int rate);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_reboot(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_reboot_to_bootloader(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_read_version(IntPtr handle, out byte major, out byte minor);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_erase_app(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_program_app(IntPtr handle, byte[] record, uint length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_program_app_ascii(IntPtr handle, string record, uint length);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_read_crc(IntPtr handle, uint value1, uint value2, out ushort crc);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_jump_to_app(IntPtr handle);

        [DllImport(Library, CallingConvention = Convention)]
        public static extern int tavix_btldr_check_application(
            IntPtr handle, [MarshalAs(UnmanagedType.U1)] out bool flag1, [MarshalAs(UnmanagedType.U1)] out bool flag2,
            [Out] byte[] field1, [Out] byte[] field2);
    }
}

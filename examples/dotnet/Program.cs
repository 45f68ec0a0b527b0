// A C# host of TAVIXConnect through the P/Invoke declarations of
// TAVIXConnect.cs. It checks that the managed records have the header's
// layout, that every function of the library is declared and found, that
// every function taking a link handle refuses a null one with -2, and runs
// one session against the first attached instrument (the simulated one in
// tests): versions, status, a move, gain, heater, streamed measurements,
// events, settings, and the two functions that take an event record by value.
//
//   mcs -out:tavix_dotnet.exe Program.cs TAVIXConnect.cs
//   mono tavix_dotnet.exe [--exports exports.txt]      (Windows: tavix_dotnet.exe)
//
// With --exports, the file lists the library's functions (one "name bytes"
// line each) and every one of them must be declared. Exit code 0 when every
// check passed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace TAVIX
{
    static class Program
    {
        static int passed;
        static int failed;

        static void Check(bool ok, string what)
        {
            if (ok)
            {
                ++passed;
            }
            else
            {
                ++failed;
                Console.WriteLine("FAILED: " + what);
            }
        }

        static void CheckStatus(int status, int expected, string what)
        {
            if (status != expected) Console.WriteLine("  {0} returned {1}, expected {2}", what, status, expected);
            Check(status == expected, what);
        }

        static int Main(string[] args)
        {
            Console.WriteLine("process: {0}-bit", IntPtr.Size * 8);
            CheckLayouts();
            if (args.Length == 2 && args[0] == "--exports") CheckDeclarations(args[1]);
            CallEveryFunctionWithANullHandle();
            Session();
            Console.WriteLine("{0} passed, {1} failed", passed, failed);
            return failed == 0 ? 0 : 1;
        }

        // The managed records as the library sees them: the sizes and offsets
        // of TAVIXConnect.h, the same in 32-bit and 64-bit processes.
        static void CheckLayouts()
        {
            var expected = new[]
            {
                Tuple.Create(typeof(TAVIXProbeMeasurement), "", 32),
                Tuple.Create(typeof(TAVIXProbeMeasurement), "flag1", 8),
                Tuple.Create(typeof(TAVIXProbeMeasurement), "flag2", 9),
                Tuple.Create(typeof(TAVIXProbeMeasurement), "value1", 12),
                Tuple.Create(typeof(TAVIXProbeMeasurement), "value4", 24),
                Tuple.Create(typeof(TAVIXEvent), "", 72),
                Tuple.Create(typeof(TAVIXEvent), "timeStamp", 8),
                Tuple.Create(typeof(TAVIXEvent), "data", 16),
                Tuple.Create(typeof(TAVIXSettings), "", 20),
                Tuple.Create(typeof(TAVIXSettings), "setting1", 4),
                Tuple.Create(typeof(TAVIXSettings), "setting3", 7),
                Tuple.Create(typeof(TAVIXSettings), "setting4", 10),
                Tuple.Create(typeof(TAVIXSettings), "setting5", 14),
                Tuple.Create(typeof(TAVIXSettings), "setting7", 17),
                Tuple.Create(typeof(TAVIXPositionSettings), "", 32),
                Tuple.Create(typeof(TAVIXPositionSettings), "positionSet5Steps", 8),
                Tuple.Create(typeof(TAVIXPositionSettings), "positionSet6Steps", 18),
                Tuple.Create(typeof(TAVIXPositionSettings), "selectedPositionSet", 30),
            };
            foreach (var e in expected)
            {
                int actual = e.Item2 == "" ? Marshal.SizeOf(e.Item1) : (int)Marshal.OffsetOf(e.Item1, e.Item2);
                string what = e.Item2 == "" ? e.Item1.Name + " size" : e.Item1.Name + "." + e.Item2 + " offset";
                if (actual != e.Item3) Console.WriteLine("  {0} is {1}, expected {2}", what, actual, e.Item3);
                Check(actual == e.Item3, what);
            }
        }

        static IEnumerable<MethodInfo> Declarations()
        {
            foreach (MethodInfo method in typeof(TAVIXConnect).GetMethods(BindingFlags.Public | BindingFlags.Static))
            {
                if ((method.Attributes & MethodAttributes.PinvokeImpl) != 0) yield return method;
            }
        }

        // Every function of the list is declared, nothing else is, and each
        // declaration is bound to a function of the loaded library.
        static void CheckDeclarations(string exportsFile)
        {
            var listed = new HashSet<string>();
            foreach (string line in File.ReadAllLines(exportsFile))
            {
                string text = line.Trim();
                if (text.Length == 0 || text.StartsWith("#")) continue;
                listed.Add(text.Split(' ')[0]);
            }
            var declared = new HashSet<string>();
            int bound = 0;
            foreach (MethodInfo method in Declarations())
            {
                declared.Add(method.Name);
                try
                {
                    Marshal.Prelink(method);
                    ++bound;
                }
                catch (EntryPointNotFoundException)
                {
                    Console.WriteLine("  {0}: not found in the library", method.Name);
                }
            }
            foreach (string name in listed)
            {
                if (!declared.Contains(name)) Console.WriteLine("  {0}: not declared", name);
            }
            foreach (string name in declared)
            {
                if (!listed.Contains(name)) Console.WriteLine("  {0}: declared but not a function of the library", name);
            }
            Console.WriteLine("functions declared: {0}, listed: {1}, bound: {2}", declared.Count, listed.Count, bound);
            Check(declared.SetEquals(listed), "every function of the library is declared, and no other");
            Check(bound == declared.Count, "every declaration is bound to the library");
        }

        // Every function whose first argument is a link handle, called with
        // IntPtr.Zero and every other argument zero or null: each must refuse
        // it with -2 and touch nothing.
        static void CallEveryFunctionWithANullHandle()
        {
            int functions = 0;
            int good = 0;
            foreach (MethodInfo method in Declarations())
            {
                ParameterInfo[] parameters = method.GetParameters();
                if (parameters.Length == 0 || parameters[0].Name != "handle" || method.Name == "tavix_open") continue;
                var arguments = new object[parameters.Length];
                for (int i = 0; i < parameters.Length; ++i)
                {
                    Type type = parameters[i].ParameterType;
                    if (type.IsByRef) type = type.GetElementType();
                    arguments[i] = type.IsValueType ? Activator.CreateInstance(type) : null;
                }
                ++functions;
                try
                {
                    int status = (int)method.Invoke(null, arguments);
                    if (status == (int)TAVIXError.TAVIX_ERR_INVALID_HANDLE)
                        ++good;
                    else
                        Console.WriteLine("  {0} with a null handle returned {1}, expected -2", method.Name, status);
                }
                catch (TargetInvocationException error)
                {
                    Console.WriteLine("  {0}: {1}", method.Name, error.InnerException.Message);
                }
            }
            Console.WriteLine("functions that refuse a null handle: {0} of {1}", good, functions);
            Check(functions > 0 && good == functions, "every function that takes a handle refuses a null one with -2");
        }

        static void Session()
        {
            int major, minor, build, revision;
            CheckStatus(TAVIXConnect.tavix_get_library_version(out major, out minor, out build, out revision), 0,
                        "library version");
            Check(major == 0 && minor == 1 && build == 39 && revision == 0, "library version is 0.1.39.0");

            var serials = new StringBuilder(256);
            int count = TAVIXConnect.tavix_find_devices(serials, serials.Capacity);
            Console.WriteLine("attached: {0} ({1})", count, serials);
            Check(count >= 1, "an instrument is attached");
            if (count < 1) return;
            string serial = serials.ToString().Split(',')[0];

            IntPtr link;
            CheckStatus(TAVIXConnect.tavix_open(out link), 0, "open");
            CheckStatus(TAVIXConnect.tavix_select_serial(link, serial), 0, "select by serial");
            var selected = new StringBuilder(64);
            CheckStatus(TAVIXConnect.tavix_get_selected_serial(link, selected, selected.Capacity), 0, "selected serial");
            Check(selected.ToString() == serial, "the selected serial reads back");
            CheckStatus(TAVIXConnect.tavix_connect(link), 0, "connect");
            CheckStatus(TAVIXConnect.tavix_is_connected(link), 0, "is connected");

            var texts = new StringBuilder[4];
            for (int i = 0; i < texts.Length; ++i) texts[i] = new StringBuilder(64);
            CheckStatus(TAVIXConnect.tavix_get_version(link, texts[0], texts[1], texts[2], texts[3]), 0, "version texts");
            Console.WriteLine("firmware: {0}", texts[2]);
            Check(texts[2].Length > 0, "firmware version text present");

            // A text output shorter than the text: cut and terminated.
            var shortText = new StringBuilder(4);
            TAVIXConnect.tavix_get_controller_serial(link, shortText, shortText.Capacity);
            Check(shortText.Length <= 3, "a short text output stays within its buffer");

            bool ready, b7;
            double d2, d3, d4;
            int i5;
            byte u6, u8, u9;
            CheckStatus(TAVIXConnect.tavix_get_system_status(link, out ready, out d2, out d3, out d4, out i5, out u6,
                                                             out b7, out u8, out u9), 0, "system status");
            Console.WriteLine("system status: {0} {1:F2} {2:F3} {3:F3} {4} {5} {6} {7} {8}", ready, d2, d3, d4, i5, u6,
                              b7, u8, u9);

            double first, second, f1, s1, f2, s2;
            ushort steps;
            CheckStatus(TAVIXConnect.tavix_get_calibrator_bounds(link, out first, out second, out f1, out s1, out f2,
                                                                 out s2, out steps), 0, "calibrator bounds");
            Check(first < second && steps > 0, "calibrator bounds are a range");

            // A double followed by an enumeration.
            CheckStatus(TAVIXConnect.tavix_move_to_length(link, 12.5, TAVIXCalibratorUnit.TAVIX_UNIT_MILLIMETRE), 0,
                        "move to 12.5 mm");
            CheckStatus(TAVIXConnect.tavix_abort_move(link), 0, "abort the move");

            // 8-bit values carried in 32-bit slots: only the low byte counts.
            CheckStatus(TAVIXConnect.tavix_set_gain(link, 0x101, 0x203), 0, "set gain of probe 1 to 3");
            byte gain;
            CheckStatus(TAVIXConnect.tavix_get_gain(link, 1, out gain), 0, "read gain of probe 1");
            Check(gain == 3, "gain reads back as 3");
            CheckStatus(TAVIXConnect.tavix_set_heater_temperature(link, 1, 37.25), 0, "set heater temperature");

            ulong now;
            CheckStatus(TAVIXConnect.tavix_get_current_timestamp(link, out now), 0, "current time stamp");

            TAVIXSettings settings;
            CheckStatus(TAVIXConnect.tavix_get_settings(link, out settings), 0, "settings table");
            Check(settings.setting2 != null && settings.setting2.Length == 2, "settings arrays filled");
            TAVIXPositionSettings positions;
            CheckStatus(TAVIXConnect.tavix_get_calibrator_position_settings(link, out positions), 0, "position settings");
            var stepsOfSet = new ushort[4];
            CheckStatus(TAVIXConnect.tavix_get_calibrator_positions_steps(link, 4, stepsOfSet), 0,
                        "positions of set 4 in steps");
            Check(positions.positionSet4Steps != null && positions.positionSet4Steps[3] == stepsOfSet[3],
                  "the position settings hold the steps of set 4");

            // Stream measurements and drain them. The queue is filled by the
            // library's reader thread; the wait is bounded.
            CheckStatus(TAVIXConnect.tavix_probe_set_read_rate(link, 200), 0, "measurement rate 200/s");
            for (int i = 0; i < 200 && TAVIXConnect.tavix_probe_get_queue_count(link) < 5; ++i) Thread.Sleep(10);
            TAVIXProbeMeasurement measurement;
            int drained = 0;
            ulong lastTime = 0;
            bool ordered = true;
            while (TAVIXConnect.tavix_probe_dequeue_reading(link, out measurement) == 0)
            {
                if (measurement.timeStamp < lastTime) ordered = false;
                lastTime = measurement.timeStamp;
                ++drained;
            }
            Console.WriteLine("measurements drained: {0}", drained);
            Check(drained >= 5, "measurements arrive");
            Check(ordered, "measurements arrive in time order");
            CheckStatus(TAVIXConnect.tavix_probe_set_read_rate(link, 0), 0, "stop the stream");
            TAVIXEvent received;
            int events = 0;
            while (TAVIXConnect.tavix_event_dequeue(link, out received) == 0) ++events;
            Console.WriteLine("events drained: {0}", events);

            // Records passed by value (72 bytes).
            TAVIXEvent update = TAVIXEvent.Create(TAVIXEventType.TAVIX_EVENT_SETTINGS);
            update.data[0] = 0x02; // setting 2
            update.data[1] = 1;    // first element
            update.data[2] = 1;    // last element
            update.data[3] = 1;    // element size
            update.data[4] = 7;
            TAVIXSettings host = TAVIXSettings.Create();
            TAVIXPositionSettings hostPositions = TAVIXPositionSettings.Create();
            CheckStatus(TAVIXConnect.tavix_event_settings_update(update, ref host, ref hostPositions), 0,
                        "settings event by value");
            Check(host.setting2[1] == 7 && host.setting2[0] == 0, "settings event applied");

            TAVIXEvent details = TAVIXEvent.Create(TAVIXEventType.TAVIX_EVENT_PROBE_DETAILS);
            details.data[0] = 2;
            Encoding.ASCII.GetBytes("P1234", 0, 5, details.data, 1);
            details.data[10] = 0x02; // 258, little-endian
            details.data[11] = 0x01;
            details.data[14] = 5;
            for (int i = 18; i < 22; ++i) details.data[i] = 0xFF;
            byte probe;
            var probeSerial = new StringBuilder(8);
            int a, b, c;
            CheckStatus(TAVIXConnect.tavix_event_get_probe_details(details, out probe, probeSerial, probeSerial.Capacity,
                                                                   out a, out b, out c), 0, "probe details by value");
            Check(probe == 2 && probeSerial.ToString() == "P1234" && a == 258 && b == 5 && c == -1,
                  "probe details decoded");
            TAVIXEvent wrong = TAVIXEvent.Create(TAVIXEventType.TAVIX_EVENT_CLASS2_SUB0);
            CheckStatus(TAVIXConnect.tavix_event_settings_update(wrong, ref host, ref hostPositions),
                        (int)TAVIXError.TAVIX_ERR_WRONG_EVENT, "another kind of event is refused");

            CheckStatus(TAVIXConnect.tavix_disconnect(link), 0, "disconnect");
            CheckStatus(TAVIXConnect.tavix_close(ref link), 0, "close");
            Check(link == IntPtr.Zero, "close clears the handle");
        }
    }
}

// The subcommands, one definition each in the Commands*.cpp file of its
// family, and the helpers they share.
#pragma once

#include "Cli.h"
#include "Output.h"
#include "Profile.h"
#include "Report.h"
#include "TAVIXConnect.h"

#include <functional>
#include <string>

namespace tavix {

class Instrument;

// Queries: CommandsQuery.cpp
extern const Command listCommand;
extern const Command infoCommand;
extern const Command statusCommand;
extern const Command settingsCommand;
extern const Command queryCommand;
// Calibrator: CommandsMotion.cpp
extern const Command moveCommand;
extern const Command abortCommand;
extern const Command tuneCommand;
extern const Command positionsCommand;
// Calibration records: CommandsCalibration.cpp
extern const Command calibrationCommand;
// Probes and the instrument as a whole: CommandsProbe.cpp
extern const Command gainCommand;
extern const Command micCommand;
extern const Command heaterCommand;
extern const Command rateCommand;
extern const Command resetCommand;
// Measurement stream: CommandsStream.cpp
extern const Command monitorCommand;
extern const Command recordCommand;
// Firmware: CommandsFlash.cpp, CommandsDemo.cpp
extern const Command flashCommand;
extern const Command demoCommand;
// Captures: CommandsDecode.cpp
extern const Command decodeCommand;
// The tool itself: CommandsTool.cpp, CommandsProfile.cpp
extern const Command fieldsCommand;
extern const Command profileCommand;
extern const Command watchCommand;
extern const Command resetSimulatorCommand;

// ---- Pieces the demo shares with the commands -----------------------------------

// The list of attached instruments (list).
Report instrumentsReport(Context& ctx);
// Everything the instrument tells about itself (info).
Report infoReport(Context& ctx, Instrument& instrument);

// How a streaming command runs: until --seconds or --count or Ctrl-C, with
// the measurement queue bounded at `queueBound`, drained every `intervalMs`.
struct StreamOptions {
    double seconds = 0.0;   // 0: no time limit
    long long count = 0;    // 0: no limit on measurements
    long long rate = -1;    // -1: leave the instrument's rate as it is
    uint32_t queueBound = 100000;
    int intervalMs = 50;
    // Plain output: one line for every n-th measurement.
    int everyNth = 1;
    // Called once the stream is set up, before the first drain.
    std::function<void()> started;
};
// The live view of measurements and events (monitor). Returns the number of
// measurements shown.
uint64_t monitorStream(Context& ctx, Instrument& instrument, const StreamOptions& options);

class HexImage;
// How long a firmware update lets the instrument take to erase its
// application (longer than any command), in milliseconds.
constexpr int firmwareEraseTimeoutMs = 10000;
// The whole firmware update of a checked image: bootloader, erase, program
// with a progress bar, verify by CRC, start the application, report its
// version (flash).
void updateFirmware(Context& ctx, Instrument& instrument, const HexImage& image, const std::string& name,
                    Report& report);

// The simulated instrument keeps its state between runs of the tool (the
// simulator's TAVIX_SIM_STATE, unless set otherwise): CommandsTool.cpp.
void keepSimulatorState();
// The demo's simulated instrument is its own, as it came, in every run: it
// keeps no state, and leaves the one kept for --sim as it is.
void freshSimulatorState();
// A procedure of the simulator's control library where the library has
// loaded the simulator, else null.
void* simulatorProcedure(const char* name);

// ---- Shared helpers (Commands.cpp) --------------------------------------------

// "mm", "in" or "cm" (and their long names).
TAVIXCalibratorUnit parseUnit(const std::string& word);
const char* unitSymbol(TAVIXCalibratorUnit unit);
// Decimals that show a length in the unit at the instrument's resolution.
int unitDecimals(TAVIXCalibratorUnit unit);
std::string formatLength(double value, TAVIXCalibratorUnit unit);

// A probe number as the instrument counts them (passed through unchecked
// beyond its byte range).
int parseProbe(const std::string& word);

// Writes a report as text or, with --json, as JSON.
void emit(Context& ctx, const Report& report);

// Ctrl-C: installed by the streaming commands, polled by their loops.
void installInterruptHandler();
bool interrupted();

// Printable text of a raw byte field (non-printing bytes as '.').
std::string printable(const char* text, size_t length);
// "2024-03-11" for year, month, day; "" when they are no date.
std::string isoDate(long long year, long long month, long long day);
// The library's version, "0.1.39.0".
std::string libraryVersion();

// The calibration in use, as a section of a report.
void addCalibrationInUse(Report& report, Instrument& instrument);
// The system status, as a section of a report.
void addSystemStatus(Report& report, Instrument& instrument);
// Follows an operation until the profile's `role` field (a bool of the
// system status) goes false, Ctrl-C or `limitSeconds`. Returns the seconds
// waited; a usage error when the profile names no such field.
double waitWhile(Context& ctx, Instrument& instrument, const std::string& role, const std::string& what,
                 double limitSeconds);
// The system-status field of the profile's `role`; a usage error (naming
// `what` is followed) when the profile names none.
std::string requireWaitRole(const Context& ctx, const std::string& role, const std::string& what);
// The value of a system-status output by field id ("systemStatus.out1").
JsonValue systemStatusValue(Instrument& instrument, const std::string& fieldId);

// Sleeps in small steps; returns early once interrupted().
void pause(int milliseconds);

} // namespace tavix

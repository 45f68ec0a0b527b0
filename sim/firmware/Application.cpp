// The command tables of both firmware modes: which part of the instrument
// answers which request, and what else of the instrument it needs to know.
// The identifiers and sub-commands are the protocol description's
// (TAVIXProtocol.h); which part answers is the firmware's own.
#include "Model.h"

#include "TAVIXProtocol.h"

#include <iterator>

namespace tavixsim {
namespace fw {

namespace {

namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;

constexpr int anySub = -1; // the handler reads byte 2 itself (unit, set, value)

} // namespace

Model::Handler Model::findHandler(uint8_t command, uint8_t sub, Mode mode) {
    struct Command {
        uint8_t command;
        int sub;
        Handler handler;
    };
    static const Command application[] = {
        {cmd::getVersion, anySub, [](Model& m, Exchange& x) { m.system_.answerVersion(x); }},
        {cmd::setGain, sub::setGain, [](Model& m, Exchange& x) { m.probes_.writeGain(x); }},
        {cmd::getGain, sub::getGain, [](Model& m, Exchange& x) { m.probes_.answerGain(x); }},
        {cmd::abortMove, sub::abortMove, [](Model& m, Exchange& x) { m.calibrator_.abortMove(x); }},
        {cmd::abortCalibration, sub::abortCalibration, [](Model& m, Exchange& x) { m.calibration_.abort(x); }},
        {cmd::tuneCalibrator, sub::tuneCalibrator, [](Model& m, Exchange& x) { m.calibrator_.tune(x, m.calibration_.running()); }},
        {cmd::moveToLength, anySub, [](Model& m, Exchange& x) { m.calibrator_.move(x, m.calibration_.running()); }},
        {cmd::getCalibratorBounds, sub::getCalibratorBounds, [](Model& m, Exchange& x) { m.calibrator_.answerBounds(x); }},
        {cmd::setLFRolloff, anySub, [](Model& m, Exchange& x) { m.probes_.writeMicResponse(x); }},
        {cmd::resetPreamp, sub::resetPreamp, [](Model& m, Exchange& x) { m.probes_.resetPreamps(x); }},
        {cmd::resetDefaults, sub::resetDefaults, [](Model& m, Exchange& x) { m.settings_.resetDefaults(x); }},
        {cmd::resetSingleSetting, sub::resetSingleSetting, [](Model& m, Exchange& x) { m.settings_.resetSetting(x); }},
        {cmd::getSettings, sub::getSettings, [](Model& m, Exchange& x) { m.settings_.answerTable(x); }},
        {cmd::setHeaterTemperature, sub::setHeaterTemperature, [](Model& m, Exchange& x) { m.probes_.writeHeater(x); }},
        {cmd::getHeaterTemperature, sub::getHeaterTemperature, [](Model& m, Exchange& x) { m.probes_.answerHeater(x); }},
        {cmd::getCalibratorCalibration, sub::getCalibratorCalibration, [](Model& m, Exchange& x) { m.calibration_.answerInUse(x, m.system_.firmwareBefore01()); }},
        // The calibration records by kind and slot (Calibration.cpp).
        {cmd::getUserPositionCalibration, sub::getUserPositionCalibration, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getUserBoreDiameter, sub::getUserBoreDiameter, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getPastPositionCalibrationCount, sub::getPastPositionCalibrationCount, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getPastBoreDiameterCount, sub::getPastBoreDiameterCount, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getPastPositionCalibration, sub::getPastPositionCalibration, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getPastBoreDiameter, sub::getPastBoreDiameter, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getFactoryPositionCalibration, sub::getFactoryPositionCalibration, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::getFactoryBoreDiameter, sub::getFactoryBoreDiameter, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {cmd::setProbeReadRate, sub::setProbeReadRate, [](Model& m, Exchange& x) { m.stream_.writeRate(x); }},
        {cmd::setCalibratorPosition, anySub, [](Model& m, Exchange& x) { m.calibrator_.writePositions(x); }},
        {cmd::getCalibratorPositions, anySub, [](Model& m, Exchange& x) { m.calibrator_.readPositions(x); }},
        {cmd::moveToPosition, sub::moveToPosition, [](Model& m, Exchange& x) { m.calibrator_.moveToPosition(x, m.calibration_.running()); }},
        {cmd::moveToPositionInSet, sub::moveToPositionInSet, [](Model& m, Exchange& x) { m.calibrator_.moveToPositionInSet(x, m.calibration_.running()); }},
        {cmd::getCurrentTimeStamp, sub::getCurrentTimeStamp, [](Model&, Exchange& x) { SystemInfo::answerTimeStamp(x); }},
        {cmd::getSystemStatus, sub::getSystemStatus, [](Model& m, Exchange& x) { SystemInfo::answerStatus(x, m.condition(x.now)); }},
        {cmd::getNumberOfProbes, sub::getNumberOfProbes, [](Model& m, Exchange& x) { m.probes_.answerCount(x); }},
        {cmd::isProbePresent, sub::isProbePresent, [](Model& m, Exchange& x) { m.probes_.answerPresent(x); }},
        {cmd::getProbeSerial, sub::getProbeSerial, [](Model& m, Exchange& x) { m.probes_.answerSerial(x); }},
        {cmd::getProbeServiceDate, sub::getProbeServiceDate, [](Model& m, Exchange& x) { m.probes_.answerServiceDate(x); }},
        {cmd::getControllerSerial, sub::getControllerSerial, [](Model& m, Exchange& x) { m.system_.answerControllerSerial(x); }},
        {cmd::getPluginSerials, anySub, [](Model& m, Exchange& x) { m.system_.answerPluginSerials(x, m.probes_); }},
        {cmd::isSystemReady, sub::isSystemReady, [](Model& m, Exchange& x) { SystemInfo::answerReady(x, m.condition(x.now)); }},
        {cmd::calibrationEnable, sub::calibrationEnable, [](Model& m, Exchange& x) { m.calibration_.enable(x); }},
        {cmd::calibrationStartAutoCalibration, sub::calibrationStartAutoCalibration, [](Model& m, Exchange& x) { m.calibration_.startAutomatic(x, m.calibrator_.idle()); }},
        {cmd::calibrationSetBoreDiameter, sub::calibrationSetBoreDiameter, [](Model& m, Exchange& x) { m.calibration_.enterBoreDiameter(x); }},
        {cmd::calibrationSetToPastPosCal, sub::calibrationSetToPastPosCal, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {cmd::calibrationSetToPastBoreDia, sub::calibrationSetToPastBoreDia, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {cmd::calibrationSetToFactoryPosCal, sub::calibrationSetToFactoryPosCal, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {cmd::calibrationSetToFactoryBoreDia, sub::calibrationSetToFactoryBoreDia, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {cmd::reboot, anySub, [](Model& m, Exchange& x) { m.reboot(x); }},
    };
    static const Command bootloader[] = {
        {tavixprotocol::tunnelChannel, tavixprotocol::tunnelFrameData, [](Model& m, Exchange& x) { m.framePacket(x); }},
        {cmd::btldrCheckApplication, sub::btldrCheckApplication,
         [](Model& m, Exchange& x) {
             m.bootloader_.answerApplicationCheck(x, m.system_.applicationName(), m.system_.applicationVersion());
         }},
        {cmd::reboot, anySub, [](Model& m, Exchange& x) { m.reboot(x); }},
    };
    auto find = [command, sub](const Command* begin, const Command* end) -> Handler {
        for (const Command* c = begin; c != end; ++c)
            if (c->command == command && (c->sub == anySub || c->sub == sub)) return c->handler;
        return nullptr;
    };
    if (mode == Mode::application) return find(std::begin(application), std::end(application));
    return find(std::begin(bootloader), std::end(bootloader));
}

} // namespace fw
} // namespace tavixsim

// The command tables of both firmware modes: which part of the instrument
// answers which request, and what else of the instrument it needs to know.
#include "Model.h"

#include <iterator>

namespace tavixsim {
namespace fw {

namespace {

constexpr int anySub = -1; // the handler reads byte 2 itself (unit, set, value)

} // namespace

Model::Handler Model::findHandler(uint8_t command, uint8_t sub, Mode mode) {
    struct Command {
        uint8_t command;
        int sub;
        Handler handler;
    };
    static const Command application[] = {
        {0x00, anySub, [](Model& m, Exchange& x) { m.system_.answerVersion(x); }},
        {0x01, 0x00, [](Model& m, Exchange& x) { m.probes_.writeGain(x); }},
        {0x02, 0x00, [](Model& m, Exchange& x) { m.probes_.answerGain(x); }},
        {0x03, 0x00, [](Model& m, Exchange& x) { m.calibrator_.abortMove(x); }},
        {0x03, 0x01, [](Model& m, Exchange& x) { m.calibration_.abort(x); }},
        {0x04, 0x00, [](Model& m, Exchange& x) { m.calibrator_.tune(x, m.calibration_.running()); }},
        {0x05, anySub, [](Model& m, Exchange& x) { m.calibrator_.move(x, m.calibration_.running()); }},
        {0x06, 0x00, [](Model& m, Exchange& x) { m.calibrator_.answerBounds(x); }},
        {0x08, anySub, [](Model& m, Exchange& x) { m.probes_.writeMicResponse(x); }},
        {0x09, 0x00, [](Model& m, Exchange& x) { m.probes_.resetPreamps(x); }},
        {0x0A, 0x00, [](Model& m, Exchange& x) { m.settings_.resetDefaults(x); }},
        {0x0A, 0x01, [](Model& m, Exchange& x) { m.settings_.resetSetting(x); }},
        {0x0B, 0x00, [](Model& m, Exchange& x) { m.settings_.answerTable(x); }},
        {0x0D, 0x00, [](Model& m, Exchange& x) { m.probes_.writeHeater(x); }},
        {0x0E, 0x00, [](Model& m, Exchange& x) { m.probes_.answerHeater(x); }},
        {0x0F, 0x00, [](Model& m, Exchange& x) { m.calibration_.answerInUse(x, m.system_.firmwareBefore01()); }},
        // The calibration records by kind and slot (Calibration.cpp).
        {0x0F, 0xC1, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xC2, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xD1, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xD2, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xE1, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xE2, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xF1, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x0F, 0xF2, [](Model& m, Exchange& x) { m.calibration_.answerRecord(x); }},
        {0x10, 0x00, [](Model& m, Exchange& x) { m.stream_.writeRate(x); }},
        {0x11, anySub, [](Model& m, Exchange& x) { m.calibrator_.writePositions(x); }},
        {0x12, anySub, [](Model& m, Exchange& x) { m.calibrator_.readPositions(x); }},
        {0x13, 0x00, [](Model& m, Exchange& x) { m.calibrator_.moveToPosition(x, m.calibration_.running()); }},
        {0x13, 0x01, [](Model& m, Exchange& x) { m.calibrator_.moveToPositionInSet(x, m.calibration_.running()); }},
        {0xE0, 0x00, [](Model&, Exchange& x) { SystemInfo::answerTimeStamp(x); }},
        {0xE1, 0x00, [](Model& m, Exchange& x) { SystemInfo::answerStatus(x, m.condition(x.now)); }},
        {0xE2, 0x00, [](Model& m, Exchange& x) { m.probes_.answerCount(x); }},
        {0xE2, 0x01, [](Model& m, Exchange& x) { m.probes_.answerPresent(x); }},
        {0xE3, 0x00, [](Model& m, Exchange& x) { m.probes_.answerSerial(x); }},
        {0xE3, 0x01, [](Model& m, Exchange& x) { m.probes_.answerServiceDate(x); }},
        {0xE5, 0x00, [](Model& m, Exchange& x) { m.system_.answerControllerSerial(x); }},
        {0xE6, anySub, [](Model& m, Exchange& x) { m.system_.answerPluginSerials(x, m.probes_); }},
        {0xED, 0x00, [](Model& m, Exchange& x) { SystemInfo::answerReady(x, m.condition(x.now)); }},
        {0xEE, 0x00, [](Model& m, Exchange& x) { m.calibration_.enable(x); }},
        {0xEE, 0x02, [](Model& m, Exchange& x) { m.calibration_.startAutomatic(x, m.calibrator_.idle()); }},
        {0xEE, 0x03, [](Model& m, Exchange& x) { m.calibration_.enterBoreDiameter(x); }},
        {0xEE, 0xE1, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {0xEE, 0xE2, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {0xEE, 0xF1, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {0xEE, 0xF2, [](Model& m, Exchange& x) { m.calibration_.select(x); }},
        {0xFF, anySub, [](Model& m, Exchange& x) { m.reboot(x); }},
    };
    static const Command bootloader[] = {
        {0xFE, 0xFE, [](Model& m, Exchange& x) { m.framePacket(x); }},
        {0xFE, 0x00,
         [](Model& m, Exchange& x) {
             m.bootloader_.answerApplicationCheck(x, m.system_.applicationName(), m.system_.applicationVersion());
         }},
        {0xFF, anySub, [](Model& m, Exchange& x) { m.reboot(x); }},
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

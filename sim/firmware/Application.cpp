// The command tables of both firmware modes, and the version answer.
#include "Model.h"

#include <iterator>

namespace tavixsim {
namespace fw {

namespace {

constexpr int kAnySub = -1; // the handler reads byte 2 itself (unit, set, value)

struct Command {
    uint8_t command;
    int sub;
    Model::Handler handler;
};

} // namespace

Model::Handler Model::findHandler(uint8_t command, uint8_t sub, int mode) {
    static const Command application[] = {
        {0x00, kAnySub, &Model::cmdVersion},
        {0x01, 0x00, &Model::cmdSetGain},
        {0x02, 0x00, &Model::cmdGetGain},
        {0x03, 0x00, &Model::cmdAbortMove},
        {0x03, 0x01, &Model::cmdAbortCalibration},
        {0x04, 0x00, &Model::cmdTune},
        {0x05, kAnySub, &Model::cmdMove},
        {0x06, 0x00, &Model::cmdBounds},
        {0x08, kAnySub, &Model::cmdSetMicResponse},
        {0x09, 0x00, &Model::cmdResetPreamp},
        {0x0A, 0x00, &Model::cmdResetDefaults},
        {0x0A, 0x01, &Model::cmdResetSetting},
        {0x0B, 0x00, &Model::cmdGetSettings},
        {0x0D, 0x00, &Model::cmdSetHeater},
        {0x0E, 0x00, &Model::cmdGetHeater},
        {0x0F, 0x00, &Model::cmdCalibrationInUse},
        {0x0F, 0xC1, &Model::cmdUserPositionCalibration},
        {0x0F, 0xC2, &Model::cmdUserBoreDiameter},
        {0x0F, 0xD1, &Model::cmdPastPositionCalibrationCount},
        {0x0F, 0xD2, &Model::cmdPastBoreDiameterCount},
        {0x0F, 0xE1, &Model::cmdPastPositionCalibration},
        {0x0F, 0xE2, &Model::cmdPastBoreDiameter},
        {0x0F, 0xF1, &Model::cmdFactoryPositionCalibration},
        {0x0F, 0xF2, &Model::cmdFactoryBoreDiameter},
        {0x10, 0x00, &Model::cmdSetRate},
        {0x11, kAnySub, &Model::cmdWritePositions},
        {0x12, kAnySub, &Model::cmdReadPositions},
        {0x13, 0x00, &Model::cmdMoveToPosition},
        {0x13, 0x01, &Model::cmdMoveToPositionInSet},
        {0xE0, 0x00, &Model::cmdTimeStamp},
        {0xE1, 0x00, &Model::cmdSystemStatus},
        {0xE2, 0x00, &Model::cmdProbeCount},
        {0xE2, 0x01, &Model::cmdProbePresent},
        {0xE3, 0x00, &Model::cmdProbeSerial},
        {0xE3, 0x01, &Model::cmdServiceDate},
        {0xE5, 0x00, &Model::cmdControllerSerial},
        {0xE6, kAnySub, &Model::cmdPluginSerials},
        {0xED, 0x00, &Model::cmdReady},
        {0xEE, 0x00, &Model::cmdCalibrationEnable},
        {0xEE, 0x02, &Model::cmdStartAutoCalibration},
        {0xEE, 0x03, &Model::cmdSetBoreDiameter},
        {0xEE, 0xE1, &Model::cmdSetToPastPositionCalibration},
        {0xEE, 0xE2, &Model::cmdSetToPastBoreDiameter},
        {0xEE, 0xF1, &Model::cmdSetToFactoryPositionCalibration},
        {0xEE, 0xF2, &Model::cmdSetToFactoryBoreDiameter},
        {0xFF, kAnySub, &Model::cmdReboot},
    };
    // The bootloader knows its own channel and the reboot, nothing else.
    static const Command bootloader[] = {
        {0xFE, 0xFE, &Model::cmdFramePacket},
        {0xFE, 0x00, &Model::cmdCheckApplication},
        {0xFF, kAnySub, &Model::cmdReboot},
    };
    auto find = [command, sub](const Command* begin, const Command* end) -> Handler {
        for (const Command* c = begin; c != end; ++c)
            if (c->command == command && (c->sub == kAnySub || c->sub == sub))
                return c->handler;
        return nullptr;
    };
    if (mode == 0)
        return find(std::begin(application), std::end(application));
    return find(std::begin(bootloader), std::end(bootloader));
}

// Version texts 0..3 in four packets: A5 00 <index> <text, zero-terminated>.
void Model::cmdVersion(Exchange& x) {
    for (uint8_t i = 0; i < 4; ++i) {
        Packet p = makePacket(0x00, i);
        putText(p, 3, kPacketSize - 3, versionText_[i]);
        x.answer(p);
    }
}

} // namespace fw
} // namespace tavixsim

// Preamp and settings: a probe's preamp gain and microphone low-frequency
// response, the preamp reset, the instrument's settings table and its reset.
// Probe numbers and values go to the instrument unchecked; it judges them.
#include "link/CommandSupport.h"

namespace TAVIXSystem {

// The command families' shared pieces (CommandSupport.h).
using namespace commands;

namespace {

// The settings reply holds the twelve values of the settings table from byte
// 3 on, big-endian, in the order of the TAVIXSettings fields (arrays element
// by element): the protocol description's settings layout.
const int settingsStart = tavixprotocol::settings::offset;

template <typename Field> void readSetting(const unsigned char* response, int& at, Field& field) {
    uint32_t value = 0;
    for (size_t i = 0; i < sizeof(Field); ++i) value = (value << 8) | response[at++];
    field = static_cast<Field>(value);
}

} // namespace

TAVIXError TAVIXLink::setGain(uint8_t probe, uint8_t gain) {
    unsigned char request[packetSize] = {syncByte, cmd::setGain, sub::setGain, probe, gain};
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::getGain(uint8_t probe, uint8_t* gain) {
    unsigned char request[packetSize] = {syncByte, cmd::getGain, sub::getGain, probe};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (response[reply::getGain::probe.offset] != probe) return TAVIX_ERR_BAD_RESPONSE;
    if (gain != nullptr) *gain = response[reply::getGain::gain.offset];
    return TAVIX_OK;
}

TAVIXError TAVIXLink::setLFRolloff(uint8_t probe, uint8_t response) {
    // The response value takes the sub-command's place, the probe follows.
    return executeSimpleCommand(cmd::setLFRolloff, response, probe);
}

TAVIXError TAVIXLink::resetPreamp() { return executeSimpleCommand(cmd::resetPreamp, sub::resetPreamp, 0x00); }

TAVIXError TAVIXLink::resetDefaults() { return executeSimpleCommand(cmd::resetDefaults, sub::resetDefaults, 0x00); }

TAVIXError TAVIXLink::resetSingleSetting(TAVIXSettingValue setting) {
    // The enumerated argument holds whatever value the host passed; it is
    // read where it arrived, not through a lambda's capture.
    TAVIXError gate = isValidFunction(firmware01);
    if (gate != TAVIX_OK) return gate;
    // Bytes 3 to 5 read like a settings event's header (identifier, first and
    // last element): every element of the one setting.
    unsigned char request[packetSize] = {
        syncByte, cmd::resetSingleSetting, sub::resetSingleSetting, static_cast<unsigned char>(setting), 0x00, 0xFF};
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::getSettings(TAVIXSettings* settings) {
    unsigned char request[packetSize] = {syncByte, cmd::getSettings, sub::getSettings, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK || settings == nullptr) return status;
    int at = settingsStart;
    readSetting(response, at, settings->setting0);
    readSetting(response, at, settings->setting1);
    readSetting(response, at, settings->setting2[0]);
    readSetting(response, at, settings->setting2[1]);
    readSetting(response, at, settings->setting3[0]);
    readSetting(response, at, settings->setting3[1]);
    readSetting(response, at, settings->setting4[0]);
    readSetting(response, at, settings->setting4[1]);
    readSetting(response, at, settings->setting5[0]);
    readSetting(response, at, settings->setting5[1]);
    readSetting(response, at, settings->setting6);
    readSetting(response, at, settings->setting7);
    return TAVIX_OK;
}

} // namespace TAVIXSystem

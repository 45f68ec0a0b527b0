// System and probe information: serial numbers, status, readiness, the
// instrument's clock, the probes, the probe heater, the measurement rate and
// the reboot. The library keeps none of the values it reports.
#include "link/CommandSupport.h"
#include "link/Exchange.h"

namespace TAVIXSystem {

// The command families' shared pieces (CommandSupport.h).
using namespace commands;

namespace {

const unsigned char cmdSetHeater = 0x0D;
const unsigned char cmdGetHeater = 0x0E;
const unsigned char cmdSetReadRate = 0x10;
const unsigned char cmdTimeStamp = 0xE0;
const unsigned char cmdSystemStatus = 0xE1;
const unsigned char cmdProbes = 0xE2;
const unsigned char cmdProbeIdentity = 0xE3;
const unsigned char cmdControllerSerial = 0xE5;
const unsigned char cmdPluginSerials = 0xE6;
const unsigned char cmdSystemReady = 0xED;
const unsigned char cmdReboot = 0xFF;

// The status an instrument that is not ready yet answers the readiness query with.
const unsigned char statusNotReady = 0x04;

const int controllerSerialStart = 3;
const int probeSerialStart = 4;

// An instrument that keeps sending serial packets without ever marking the
// last one is broken; real lists take a few packets.
const int maxPluginSerialPackets = 64;

void clearText(char* output, int length) {
    if (output != nullptr && length >= 1) output[0] = '\0';
}

// A serial text field, copied as raw bytes (the instrument may put zero
// bytes in it) up to the end of the field or of the host's buffer, then
// terminated.
void copySerialText(const unsigned char* response, int start, char* output, int length) {
    if (output == nullptr || length <= 0) return;
    int available = packetSize - start;
    int n = length - 1 < available ? length - 1 : available;
    for (int i = 0; i < n; ++i) output[i] = static_cast<char>(response[start + i]);
    output[n] = '\0';
}

// A serial query: the text is made empty on every failure, so that a host
// never takes a stale buffer for an answer.
TAVIXError querySerial(TAVIXLink& link, unsigned char command, unsigned char probe, bool echoesProbe, int start,
                       char* output, int length) {
    unsigned char request[packetSize] = {syncByte, command, 0x00, probe};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(link, request, response);
    if (status == TAVIX_OK && echoesProbe && response[3] != probe) status = TAVIX_ERR_BAD_RESPONSE;
    if (status != TAVIX_OK) {
        clearText(output, length);
        return status;
    }
    copySerialText(response, start, output, length);
    return TAVIX_OK;
}

} // namespace

TAVIXError TAVIXLink::getPluginSerials(char* output, int length) {
    // One request answered by a run of packets: the exchange is kept until
    // the last one, so no other command's answer mixes in.
    CommandExchange exchange(*this);
    if (exchange.status() != TAVIX_OK) return exchange.status();
    unsigned char request[packetSize] = {syncByte, cmdPluginSerials};
    int written = 0;
    TAVIXError status = exchange.send(request);
    for (int consumed = 0; status == TAVIX_OK; ++consumed) {
        if (consumed == maxPluginSerialPackets) {
            status = TAVIX_ERR_BAD_RESPONSE;
            break;
        }
        unsigned char packet[packetSize];
        status = exchange.next(packet);
        if (status != TAVIX_OK) break;
        if (packet[0] != syncByte) continue;
        if (packet[1] == statusPacketId) {
            // An acknowledgement among the serial packets carries nothing; an
            // error ends the query.
            status = ecPacketToError(packet);
            continue;
        }
        if (packet[1] != cmdPluginSerials) continue;
        // The payload is appended raw; what does not fit is dropped, but the
        // packets are still consumed up to the last one.
        for (int i = 3; i < packetSize && output != nullptr && written + 1 < length; ++i) {
            output[written++] = static_cast<char>(packet[i]);
        }
        if (packet[2] != 0) break;
    }
    if (output != nullptr && written < length) output[written] = '\0';
    return status;
}

TAVIXError TAVIXLink::getControllerSerial(char* output, int length) {
    return querySerial(*this, cmdControllerSerial, 0x00, false, controllerSerialStart, output, length);
}

TAVIXError TAVIXLink::getProbeSerial(unsigned char probe, char* output, int length) {
    return querySerial(*this, cmdProbeIdentity, probe, true, probeSerialStart, output, length);
}

TAVIXError TAVIXLink::getSystemStatus(bool* out1, double* out2, double* out3, double* out4, int* out5,
                                      unsigned char* out6, bool* out7, unsigned char* out8, unsigned char* out9) {
    unsigned char request[packetSize] = {syncByte, cmdSystemStatus, 0x00, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (out1 != nullptr) *out1 = response[3] != 0;
    if (out2 != nullptr) *out2 = bytesToUINT32(response, 4) / 100.0;
    if (out3 != nullptr) *out3 = bytesToUINT32(response, 8) / 1000.0;
    if (out4 != nullptr) *out4 = bytesToUINT32(response, 12) / 1000.0;
    if (out5 != nullptr) *out5 = bytesToINT32(response, 16);
    if (out6 != nullptr) *out6 = response[20];
    if (out7 != nullptr) *out7 = response[21] != 0;
    if (out8 != nullptr) *out8 = response[22];
    if (out9 != nullptr) *out9 = response[23];
    return TAVIX_OK;
}

TAVIXError TAVIXLink::isSystemReady(bool* ready, unsigned char* detail) {
    // Firmware before 0.1 gives the reason it is not ready in byte 5 of its
    // status packet; from 0.1 on that byte is no detail.
    bool detailInStatus = isValidFunction(firmware01) != TAVIX_OK;
    unsigned char request[packetSize] = {syncByte, cmdSystemReady, 0x00, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = executeSinglePacketRequest(request, response);
    // A busy link changes nothing: the host retries.
    if (status == TAVIX_ERR_BUSY) return status;
    if (ready != nullptr) *ready = false;
    if (status != TAVIX_OK) return status;
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (response[1] == cmdSystemReady) {
        if (ready != nullptr) *ready = true;
        if (detail != nullptr) *detail = response[2];
        return TAVIX_OK;
    }
    // "Not ready" is an answer, not a failure: it leaves the last error text
    // alone.
    if (response[1] == statusPacketId && response[2] == statusNotReady) {
        if (detail != nullptr) *detail = detailInStatus ? response[5] : 0;
        return TAVIX_OK;
    }
    return TAVIX_ERR_BAD_RESPONSE;
}

TAVIXError TAVIXLink::getCurrentTimeStamp(unsigned long long* timeStamp) {
    unsigned char request[packetSize] = {syncByte, cmdTimeStamp, 0x00, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (timeStamp != nullptr) *timeStamp = bytesToUINT64(response, 3);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getNumberOfProbes(unsigned char* count, bool* flag1, bool* flag2) {
    unsigned char request[packetSize] = {syncByte, cmdProbes, 0x00, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (count != nullptr) *count = response[3];
    if (flag1 != nullptr) *flag1 = response[4] != 0;
    if (flag2 != nullptr) *flag2 = response[5] != 0;
    return TAVIX_OK;
}

// The answer is the acknowledgement's status: 0 when the instrument has the
// probe, its refusal otherwise.
TAVIXError TAVIXLink::isProbePresent(unsigned char probe) { return executeSimpleCommand(cmdProbes, 0x01, probe); }

TAVIXError TAVIXLink::getProbeServiceDate(unsigned char probe, int* out1, int* out2, int* out3) {
    unsigned char request[packetSize] = {syncByte, cmdProbeIdentity, 0x01, probe};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (response[3] != probe) return TAVIX_ERR_BAD_RESPONSE;
    if (out1 != nullptr) *out1 = bytesToINT32(response, 4);
    if (out2 != nullptr) *out2 = bytesToINT32(response, 8);
    if (out3 != nullptr) *out3 = bytesToINT32(response, 12);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::setHeaterTemperature(unsigned char probe, double temperature) {
    // Hundredths of the instrument's temperature unit, rounded half up, in
    // 16 bits: a value that field cannot carry is refused before sending.
    if (!fitsUnsignedField(temperature * 100.0, 65535.0)) return TAVIX_ERR_INVALID_PARAMETER;
    unsigned char request[packetSize] = {syncByte, cmdSetHeater, 0x00, probe};
    UINT16ToBytes(roundToUINT16(temperature * 100.0), request, 4);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::getHeaterTemperature(unsigned char probe, double* out1, double* out2) {
    unsigned char request[packetSize] = {syncByte, cmdGetHeater, 0x00, probe};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (response[3] != probe) return TAVIX_ERR_BAD_RESPONSE;
    if (out1 != nullptr) *out1 = bytesToUINT16(response, 4) / 100.0;
    if (out2 != nullptr) *out2 = bytesToUINT16(response, 6) / 100.0;
    return TAVIX_OK;
}

TAVIXError TAVIXLink::setProbeReadRate(unsigned int rate) {
    unsigned char request[packetSize] = {syncByte, cmdSetReadRate, 0x00};
    UINT32ToBytes(rate, request, 3);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::reboot(unsigned char target) {
    // A reboot request is 0xFF from byte 3 to its end.
    unsigned char request[packetSize];
    for (unsigned char& byte : request) byte = 0xFF;
    request[0] = syncByte;
    request[1] = cmdReboot;
    request[2] = target == 1 ? 0x00 : 0xFF;
    unsigned char response[packetSize];
    TAVIXError status = executeSinglePacketRequest(request, response);
    if (status != TAVIX_OK) return status;
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    // Only the status byte of the answer counts; byte 1 is not examined.
    return ecPacketToError(response);
}

} // namespace TAVIXSystem

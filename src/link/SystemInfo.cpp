// System and probe information: serial numbers, status, readiness, the
// instrument's clock, the probes, the probe heater, the measurement rate and
// the reboot. The library keeps none of the values it reports.
#include "link/CommandSupport.h"
#include "link/Exchange.h"

namespace TAVIXSystem {

// The command families' shared pieces (CommandSupport.h).
using namespace commands;

namespace {

// The status an instrument that is not ready yet answers the readiness query with.
const unsigned char statusNotReady = tavixprotocol::status::notReady;

const int controllerSerialStart = reply::getControllerSerial::serial.offset;
const int probeSerialStart = reply::getProbeSerial::serial.offset;
const int pluginSerialsStart = reply::getPluginSerials::serials.offset;
const int pluginSerialsLast = reply::getPluginSerials::last.offset;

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
TAVIXError querySerial(TAVIXLink& link, unsigned char command, unsigned char selector, unsigned char probe,
                       bool echoesProbe, int start, char* output, int length) {
    unsigned char request[packetSize] = {syncByte, command, selector, probe};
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
    unsigned char request[packetSize] = {syncByte, cmd::getPluginSerials};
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
        if (packet[1] != cmd::getPluginSerials) continue;
        // The payload is appended raw; what does not fit is dropped, but the
        // packets are still consumed up to the last one.
        for (int i = pluginSerialsStart; i < packetSize && output != nullptr && written + 1 < length; ++i) {
            output[written++] = static_cast<char>(packet[i]);
        }
        if (packet[pluginSerialsLast] != 0) break;
    }
    if (output != nullptr && written < length) output[written] = '\0';
    return status;
}

TAVIXError TAVIXLink::getControllerSerial(char* output, int length) {
    return querySerial(*this, cmd::getControllerSerial, sub::getControllerSerial, 0x00, false, controllerSerialStart,
                       output, length);
}

TAVIXError TAVIXLink::getProbeSerial(unsigned char probe, char* output, int length) {
    return querySerial(*this, cmd::getProbeSerial, sub::getProbeSerial, probe, true, probeSerialStart, output, length);
}

TAVIXError TAVIXLink::getSystemStatus(bool* out1, double* out2, double* out3, double* out4, int* out5,
                                      unsigned char* out6, bool* out7, unsigned char* out8, unsigned char* out9) {
    namespace at = reply::getSystemStatus;
    unsigned char request[packetSize] = {syncByte, cmd::getSystemStatus, sub::getSystemStatus, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (out1 != nullptr) *out1 = response[at::out1.offset] != 0;
    if (out2 != nullptr) *out2 = bytesToUINT32(response, at::out2.offset) / static_cast<double>(at::out2.scale);
    if (out3 != nullptr) *out3 = bytesToUINT32(response, at::out3.offset) / static_cast<double>(at::out3.scale);
    if (out4 != nullptr) *out4 = bytesToUINT32(response, at::out4.offset) / static_cast<double>(at::out4.scale);
    if (out5 != nullptr) *out5 = bytesToINT32(response, at::out5.offset);
    if (out6 != nullptr) *out6 = response[at::out6.offset];
    if (out7 != nullptr) *out7 = response[at::out7.offset] != 0;
    if (out8 != nullptr) *out8 = response[at::out8.offset];
    if (out9 != nullptr) *out9 = response[at::out9.offset];
    return TAVIX_OK;
}

TAVIXError TAVIXLink::isSystemReady(bool* ready, unsigned char* detail) {
    // Firmware before 0.1 gives the reason it is not ready in byte 5 of its
    // status packet; from 0.1 on that byte is no detail.
    bool detailInStatus = isValidFunction(firmware01) != TAVIX_OK;
    unsigned char request[packetSize] = {syncByte, cmd::isSystemReady, sub::isSystemReady, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = executeSinglePacketRequest(request, response);
    // A busy link changes nothing: the host retries.
    if (status == TAVIX_ERR_BUSY) return status;
    if (ready != nullptr) *ready = false;
    if (status != TAVIX_OK) return status;
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    if (response[1] == cmd::isSystemReady) {
        if (ready != nullptr) *ready = true;
        if (detail != nullptr) *detail = response[reply::isSystemReady::detail.offset];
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
    unsigned char request[packetSize] = {syncByte, cmd::getCurrentTimeStamp, sub::getCurrentTimeStamp, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (timeStamp != nullptr) *timeStamp = bytesToUINT64(response, reply::getCurrentTimeStamp::timeStamp.offset);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::getNumberOfProbes(unsigned char* count, bool* flag1, bool* flag2) {
    namespace at = reply::getNumberOfProbes;
    unsigned char request[packetSize] = {syncByte, cmd::getNumberOfProbes, sub::getNumberOfProbes, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (count != nullptr) *count = response[at::count.offset];
    if (flag1 != nullptr) *flag1 = response[at::flag1.offset] != 0;
    if (flag2 != nullptr) *flag2 = response[at::flag2.offset] != 0;
    return TAVIX_OK;
}

namespace {

// The value as the output takes it: as it is, or divided by the scale into a double.
template <class T> void putDescribed(const DescribedOutput& o, T value) {
    if (o.scale == 1) *static_cast<T*>(o.out) = value;
    else *static_cast<double*>(o.out) = static_cast<double>(value) / o.scale;
}

void storeDescribed(const DescribedOutput& o, const unsigned char* response) {
    switch (o.type) {
    case DescribedOutput::u8: putDescribed<uint8_t>(o, response[o.offset]); return;
    case DescribedOutput::u16: putDescribed(o, TAVIXLink::bytesToUINT16(response, o.offset)); return;
    case DescribedOutput::u32: putDescribed(o, TAVIXLink::bytesToUINT32(response, o.offset)); return;
    case DescribedOutput::u64: putDescribed<unsigned long long>(o, TAVIXLink::bytesToUINT64(response, o.offset)); return;
    case DescribedOutput::i16: putDescribed(o, TAVIXLink::bytesToINT16(response, o.offset)); return;
    case DescribedOutput::i32: putDescribed(o, TAVIXLink::bytesToINT32(response, o.offset)); return;
    case DescribedOutput::boolean: *static_cast<bool*>(o.out) = response[o.offset] != 0; return;
    }
}

} // namespace

TAVIXError TAVIXLink::describedQuery(unsigned char command, unsigned char sub, const DescribedOutput* outputs,
                                     int count) {
    unsigned char request[packetSize] = {syncByte, command, sub, 0x00};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    for (int i = 0; i < count; ++i) {
        const DescribedOutput& o = outputs[i];
        if (o.out == nullptr || o.offset < 0 || o.offset >= packetSize) continue;
        storeDescribed(o, response);
    }
    return TAVIX_OK;
}

// The answer is the acknowledgement's status: 0 when the instrument has the
// probe, its refusal otherwise.
TAVIXError TAVIXLink::isProbePresent(unsigned char probe) {
    return executeSimpleCommand(cmd::isProbePresent, sub::isProbePresent, probe);
}

TAVIXError TAVIXLink::getProbeServiceDate(unsigned char probe, int* out1, int* out2, int* out3) {
    namespace at = reply::getProbeServiceDate;
    unsigned char request[packetSize] = {syncByte, cmd::getProbeServiceDate, sub::getProbeServiceDate, probe};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (response[at::probe.offset] != probe) return TAVIX_ERR_BAD_RESPONSE;
    if (out1 != nullptr) *out1 = bytesToINT32(response, at::value1.offset);
    if (out2 != nullptr) *out2 = bytesToINT32(response, at::value2.offset);
    if (out3 != nullptr) *out3 = bytesToINT32(response, at::value3.offset);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::setHeaterTemperature(unsigned char probe, double temperature) {
    // Hundredths of the instrument's temperature unit, rounded half up, in
    // 16 bits: a value that field cannot carry is refused before sending.
    if (!fitsUnsignedField(temperature * 100.0, 65535.0)) return TAVIX_ERR_INVALID_PARAMETER;
    unsigned char request[packetSize] = {syncByte, cmd::setHeaterTemperature, sub::setHeaterTemperature, probe};
    UINT16ToBytes(roundToUINT16(temperature * 100.0), request, request::setHeaterTemperature::temperature.offset);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::getHeaterTemperature(unsigned char probe, double* out1, double* out2) {
    namespace at = reply::getHeaterTemperature;
    unsigned char request[packetSize] = {syncByte, cmd::getHeaterTemperature, sub::getHeaterTemperature, probe};
    unsigned char response[packetSize];
    TAVIXError status = runDataQuery(*this, request, response);
    if (status != TAVIX_OK) return status;
    if (response[at::probe.offset] != probe) return TAVIX_ERR_BAD_RESPONSE;
    if (out1 != nullptr)
        *out1 = bytesToUINT16(response, at::temperature1.offset) / static_cast<double>(at::temperature1.scale);
    if (out2 != nullptr)
        *out2 = bytesToUINT16(response, at::temperature2.offset) / static_cast<double>(at::temperature2.scale);
    return TAVIX_OK;
}

TAVIXError TAVIXLink::setProbeReadRate(unsigned int rate) {
    unsigned char request[packetSize] = {syncByte, cmd::setProbeReadRate, sub::setProbeReadRate};
    UINT32ToBytes(rate, request, request::setProbeReadRate::rate.offset);
    return executeSimpleCommand(request);
}

TAVIXError TAVIXLink::reboot(unsigned char target) {
    // A reboot request is 0xFF from byte 3 to its end.
    unsigned char request[packetSize];
    for (unsigned char& byte : request) byte = 0xFF;
    request[0] = syncByte;
    request[1] = cmd::reboot;
    request[2] = target == 1 ? sub::rebootToBootloader : sub::reboot;
    unsigned char response[packetSize];
    TAVIXError status = executeSinglePacketRequest(request, response);
    if (status != TAVIX_OK) return status;
    if (response[0] != syncByte) return TAVIX_ERR_BAD_SYNC;
    // Only the status byte of the answer counts; byte 1 is not examined.
    return ecPacketToError(response);
}

} // namespace TAVIXSystem

// Bootloader operations: the firmware-update commands a host runs after the
// instrument has restarted into its bootloader. Each call is one exchange;
// the library keeps no update state and imposes no order.
#include <cstring>
#include <new>

#include "link/Protocol.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {

namespace {

// The commands' first content bytes (the protocol description's).
const unsigned char cmdReadVersion = tavixprotocol::bootloader::btldrReadVersion;
const unsigned char cmdErase = tavixprotocol::bootloader::btldrEraseFlash;
const unsigned char cmdProgram = tavixprotocol::bootloader::btldrProgramFlash;
const unsigned char cmdReadCrc = tavixprotocol::bootloader::btldrReadCrc;
const unsigned char cmdStartApplication = tavixprotocol::bootloader::btldrJumpToApplication;

// A record's byte count is one byte, so a record has at most 255 + 5 bytes.
const unsigned int maxRecordLength = 255 + 5;

bool isLineSpace(char c) { return c == '\r' || c == '\n' || c == ' '; }

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void putUint32LittleEndian(unsigned int value, unsigned char* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

} // namespace

// Runs one framed command and checks that the answer echoes the command byte
// and has at least `needed` bytes; its first `needed` bytes are copied to
// `head`. The answer buffer is released here whatever happens.
TAVIXError TAVIXLink::runFramedCommand(const unsigned char* request, unsigned int length, unsigned int needed,
                                       unsigned char* head) {
    unsigned char* answer = nullptr;
    unsigned int answerLength = 0;
    TAVIXError result = executeBtldrCommand(request, length, &answer, answerLength);
    if (result == TAVIX_OK) {
        if (answerLength < needed || answer[0] != request[0]) {
            result = TAVIX_ERR_BTLDR_BAD_RESPONSE;
        } else {
            std::memcpy(head, answer, needed);
        }
    }
    delete[] answer;
    return result;
}

TAVIXError TAVIXLink::btldrReadVersion(unsigned char* major, unsigned char* minor) {
    const unsigned char request[1] = {cmdReadVersion};
    unsigned char head[3];
    const TAVIXError result = runFramedCommand(request, sizeof request, sizeof head, head);
    if (result != TAVIX_OK) return result;
    if (major != nullptr) *major = head[1];
    if (minor != nullptr) *minor = head[2];
    return TAVIX_OK;
}

TAVIXError TAVIXLink::btldrEraseFlash() {
    const unsigned char request[1] = {cmdErase};
    unsigned char head[1];
    return runFramedCommand(request, sizeof request, sizeof head, head);
}

TAVIXError TAVIXLink::btldrProgramFlash(const unsigned char* record, unsigned int length) {
    if (record == nullptr || length == 0) return TAVIX_ERR_BTLDR_NO_DATA;
    if (length <= 4) return TAVIX_ERR_BTLDR_BAD_RECORD;
    if (static_cast<unsigned int>(record[0]) != length - 5) return TAVIX_ERR_BTLDR_BAD_RECORD; // also bounds length to maxRecordLength
    unsigned char sum = 0;
    for (unsigned int i = 0; i < length; ++i) sum = static_cast<unsigned char>(sum + record[i]);
    if (sum != 0) return TAVIX_ERR_BTLDR_BAD_RECORD;

    // The record goes to the instrument unchanged: address and type are its
    // business, the end-of-file record included.
    unsigned char request[1 + maxRecordLength];
    request[0] = cmdProgram;
    std::memcpy(request + 1, record, length);
    unsigned char head[1];
    return runFramedCommand(request, length + 1, sizeof head, head);
}

TAVIXError TAVIXLink::hexTextToRecord(const char* text, unsigned int length, unsigned char** record,
                                      unsigned int& recordLength) {
    recordLength = 0;
    if (record != nullptr) *record = nullptr;
    if (text == nullptr || length == 0) return TAVIX_ERR_BTLDR_NO_DATA;

    unsigned int first = 0;
    while (first < length && isLineSpace(text[first])) ++first;
    if (first == length || text[first] != ':') return TAVIX_ERR_BTLDR_BAD_RECORD;
    unsigned int end = length; // one past the last character kept
    while (end > first + 1 && isLineSpace(text[end - 1])) --end;
    const unsigned int digits = end - (first + 1);
    if (digits < 2) return TAVIX_ERR_BTLDR_BAD_RECORD;
    // No record is longer than maxRecordLength bytes; a longer text (a
    // whole file in one call, a bogus length) is refused before anything is
    // converted or allocated.
    if (digits > 2 * maxRecordLength) return TAVIX_ERR_BTLDR_BAD_RECORD;

    // A record is programmed only as the file wrote it: anything but
    // hexadecimal digits between the ':' and the line end (a blank inside,
    // a second record, a damaged character) rejects the whole record rather
    // than turning into bytes that could reach the flash.
    const char* hex = text + first + 1;
    for (unsigned int i = 0; i < digits; ++i) {
        if (hexDigitValue(hex[i]) < 0) return TAVIX_ERR_BTLDR_BAD_RECORD;
    }

    // An odd last digit stands alone as the low nibble of a last byte; the
    // byte-count check of the record then rejects it.
    const unsigned int bytes = (digits + 1) / 2;
    unsigned char* out = new (std::nothrow) unsigned char[bytes];
    if (out == nullptr) return TAVIX_ERR_OUT_OF_MEMORY;
    for (unsigned int i = 0; i < bytes; ++i) {
        const unsigned int at = 2 * i;
        int value = hexDigitValue(hex[at]);
        if (at + 1 < digits) value = value * 16 + hexDigitValue(hex[at + 1]);
        out[i] = static_cast<unsigned char>(value);
    }
    recordLength = bytes;
    if (record != nullptr) {
        *record = out;
    } else {
        delete[] out;
    }
    return TAVIX_OK;
}

TAVIXError TAVIXLink::btldrProgramFlashAscii(const char* text, unsigned int length) {
    unsigned char* record = nullptr;
    unsigned int recordLength = 0;
    TAVIXError result = hexTextToRecord(text, length, &record, recordLength);
    if (result == TAVIX_OK) result = btldrProgramFlash(record, recordLength);
    delete[] record;
    return result;
}

TAVIXError TAVIXLink::btldrReadCrc(unsigned int value1, unsigned int value2, unsigned short* crc) {
    unsigned char request[9];
    request[0] = cmdReadCrc;
    putUint32LittleEndian(value1, request + 1);
    putUint32LittleEndian(value2, request + 5);
    unsigned char head[3];
    const TAVIXError result = runFramedCommand(request, sizeof request, sizeof head, head);
    if (result != TAVIX_OK) return result;
    if (crc != nullptr) *crc = static_cast<unsigned short>(head[1] | (head[2] << 8));
    return TAVIX_OK;
}

TAVIXError TAVIXLink::btldrJumpToApplication() {
    // The bootloader leaves for the application without answering.
    const unsigned char request[1] = {cmdStartApplication};
    unsigned int answerLength = 0;
    return executeBtldrCommand(request, sizeof request, nullptr, answerLength);
}

TAVIXError TAVIXLink::btldrCheckApplication(bool* flag1, bool* flag2, unsigned char* field1, unsigned char* field2) {
    // Application check: bootloader channel, sub-channel 0 (not frame data).
    namespace at = tavixprotocol::reply::btldrCheckApplication;
    const unsigned char request[64] = {syncByte, tavixprotocol::command::btldrCheckApplication,
                                       tavixprotocol::sub::btldrCheckApplication, 0x00};
    unsigned char answer[64];
    int received = 0;
    TAVIXError result = executeSinglePacketRequest(request, answer, &received);
    if (result != TAVIX_OK) return result;
    result = checkDataResponse(answer, received, request[1]);
    if (result != TAVIX_OK) return result;
    if (answer[2] != request[2]) return TAVIX_ERR_BAD_RESPONSE;

    if (flag1 != nullptr) *flag1 = answer[at::flag1.offset] != 0;
    if (flag2 != nullptr) *flag2 = answer[at::flag2.offset] != 0;
    if (field1 != nullptr) std::memcpy(field1, answer + at::field1.offset, at::field1.width);
    if (field2 != nullptr) std::memcpy(field2, answer + at::field2.offset, at::field2.width);
    return TAVIX_OK;
}

} // namespace TAVIXSystem

// Intel HEX firmware images: the one reader of the tool, its dashboard, the
// tests and the fuzz targets (the writer is HexWriter.h). Every line is checked (start code, hexadecimal
// digits, byte count, checksum, record type, the record order) before the
// instrument is touched, and the first bad record is reported by its line
// number. The image keeps the records as text, for the bootloader takes them
// one line at a time, and the bytes they put into flash, for the CRC check.
// A record that writes an address again is not refused but reported: flash
// takes no second write without an erase, which the verification will show.
#pragma once

#include "HexWriter.h"

#include "Crc16.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavix {

struct HexRecord {
    int line = 0;           // 1-based line number in the file
    std::string text;       // the record as written, without line end and blanks
    uint8_t type = 0;       // 0 data, 1 end of file, 2..5 address records
    uint32_t address = 0;   // absolute address of the first data byte (data records)
    std::vector<uint8_t> data;
};

struct HexError {
    int line = 0;
    std::string message;
    // "line 7: checksum is 0x3C, the record needs 0x3D"
    std::string text() const;
};

class HexImage {
public:
    const std::vector<HexRecord>& records() const { return recordList; }
    // Data bytes in all (what is programmed).
    uint64_t dataBytes() const { return byteCount; }
    bool empty() const { return bytes.empty(); }
    // The programmed range: first address and length in bytes up to the last
    // programmed byte; gaps inside count as erased flash (0xFF).
    uint32_t startAddress() const;
    uint32_t length() const;
    // The bytes of the programmed range, gaps filled with 0xFF.
    std::vector<uint8_t> rangeBytes() const;
    // CRC-16/XMODEM of rangeBytes(), as the bootloader computes it over flash.
    uint16_t crc() const;
    // Records that write addresses an earlier record wrote already (the
    // image keeps the later bytes).
    const std::vector<HexError>& warnings() const { return warningList; }

private:
    friend HexImage parseHex(const std::string& text);
    std::vector<HexRecord> recordList;
    std::vector<HexError> warningList;
    std::map<uint32_t, uint8_t> bytes;
    uint64_t byteCount = 0;
};

// Parses and validates a whole file; throws HexError on the first bad line.
HexImage parseHex(const std::string& text);
// Reads the file (a HexError with line 0 if it cannot be read).
HexImage loadHexFile(const std::string& path);

// The bytes of one record line (`record` without line end and blanks):
// start code, digits, byte count and checksum checked; throws HexError with
// `line`. The bytes are count, address high, address low, type, data,
// checksum.
std::vector<uint8_t> decodeHexRecord(const std::string& record, int line = 0);
// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
int hexDigitValue(char c);
// "0x" and `digits` upper-case hexadecimal digits ("0x3C", "0x00010000").
std::string hexNumber(uint32_t value, int digits);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR
// (the tree's one implementation).
using tavixcommon::crc16Xmodem;

} // namespace tavix

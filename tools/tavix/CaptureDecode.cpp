// pcapng reading and the decoding of the instrument's packets. The commands'
// names and layouts and the event classes come from the protocol's
// description (TAVIXProtocolTable.h), as the dissector's do
// (tools/wireshark/tavix.lua.in); the capture tests compare the two line by
// line.
#include "CaptureDecode.h"
#include "HexFile.h"
#include "TAVIXProtocolTable.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace tavix {

namespace {

// ---- Small helpers ---------------------------------------------------------------

[[noreturn]] void fail(const std::string& message) { throw CaptureError{message}; }

// The pattern must take exactly one double. snprintf cuts the result at 63 characters plus the
// terminating zero, so a long number is shortened rather than written past the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The mask keeps the low byte, so a caller may pass an int or unsigned without the higher bits
// reaching the text.
std::string hex2(unsigned value) { return hexNumber(value & 0xFFu, 2); }

std::string hex4(unsigned value) { return hexNumber(value & 0xFFFFu, 4); }

// Two upper-case digits per byte without separators: the bytes 0A FF give "0AFF". The
// four-character buffer holds the two digits and the terminator.
std::string hexBytes(const unsigned char* data, size_t length) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", data[i]);
        text += byte;
    }
    return text;
}

// Text of the packet from `offset` up to a zero byte or `end`, with bytes
// that do not print (and quotes and backslashes) shown as '.'.
std::string text(const unsigned char* data, size_t offset, size_t end) {
    std::string out;
    for (size_t i = offset; i < end && data[i] != 0; ++i) {
        // Held as unsigned so that bytes from 0x80 up compare as large values and become '.'.
        // Quotes and backslashes are replaced because callers put the result between quotes
        // without escaping it.
        unsigned char c = data[i];
        out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? static_cast<char>(c) : '.';
    }
    return out;
}

// The result is unsigned. A caller that wants a signed field must cast it to int16_t first, as
// fieldValue does for i16.
uint32_t be16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char* p) {
    // The bytes are widened before the shift: a byte of 0x80 or more shifted by 24 as a plain int
    // would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
uint64_t be64(const unsigned char* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
           p[0];
}

// ---- Names ---------------------------------------------------------------------

const char* statusName(int32_t code) {
    // Takes the values statusOfCode returns, not the raw code of the packet. -32 has its own case,
    // and a value missing from the list gets the same name.
    switch (code) {
    case 0: return "TAVIX_OK";
    case -31: return "TAVIX_ERR_BAD_SYNC";
    case -32: return "TAVIX_ERR_BAD_RESPONSE";
    case -52: return "TAVIX_ERR_INVALID_PARAMETER";
    case -53: return "TAVIX_ERR_DEVICE_CODE_3";
    case -54: return "TAVIX_ERR_DEVICE_CODE_4";
    case -55: return "TAVIX_ERR_DEVICE_CODE_5";
    case -56: return "TAVIX_ERR_DEVICE_CODE_6";
    case -57: return "TAVIX_ERR_DEVICE_CODE_7";
    case -305: return "TAVIX_ERR_DEVICE_MESSAGE";
    default: return "TAVIX_ERR_BAD_RESPONSE";
    }
}

// The status a status packet's code stands for.
int32_t statusOfCode(unsigned code) {
    namespace status = tavixprotocol::status;
    // The tests run from low to high, so the second one sees only codes above lastSuccess. A
    // device code is mapped by subtraction: if 3 lies in that range it becomes -50 - 3 = -53,
    // which statusName calls TAVIX_ERR_DEVICE_CODE_3. A code that fits no test counts as a bad
    // response, -32.
    if (code <= status::lastSuccess) return 0;
    if (code <= status::lastDeviceCode) return -50 - static_cast<int32_t>(code);
    if (code == status::message) return -305;
    return -32;
}

using tavixprotocol::Command;
using tavixprotocol::Field;
using tavixprotocol::FieldType;
using tavixprotocol::findCommand;

std::string commandName(unsigned char command, unsigned char sub) {
    // A command missing from the table is still named, by its identifier alone; the sub-command
    // does not appear in that text.
    const Command* entry = findCommand(command, sub);
    return entry != nullptr ? entry->name : "command " + hex2(command);
}

// Whether byte 2 of the identifier's requests is set x 16 + unit.
bool setsAndUnits(unsigned char command) {
    // Searches by identifier alone, unlike findCommand, which also needs the sub-command. One
    // entry matched by steps or length is enough to treat byte 2 as packed for the whole
    // identifier.
    for (const Command& c : tavixprotocol::commands) {
        if (c.id == command && (c.match == tavixprotocol::SubMatch::steps || c.match == tavixprotocol::SubMatch::length))
            return true;
    }
    return false;
}

// The scale of a length in this unit (unit values 1 and 2: thousandths).
bool thousandths(unsigned unit) { return unit == 1 || unit == 2; }

std::string lengthText(uint32_t wire, unsigned unit) {
    // The same wire value reads differently by unit: 12345 is "12.345" with unit 1 or 2 and
    // "123.45" with any other unit.
    return thousandths(unit) ? format("%.3f", wire / 1000.0) : format("%.2f", wire / 100.0);
}

// A value divided by its field's scale, with as many decimals as the scale has.
std::string scaled(int64_t value, int scale) {
    // With scale 100 the value 1234 becomes "12.34"; with scale 10 the value -5 becomes "-0.5".
    // Scale 1 bypasses the pattern and prints the integer, so no decimal point appears.
    const char* pattern = scale >= 1000 ? "%.3f" : scale >= 100 ? "%.2f" : "%.1f";
    return scale == 1 ? std::to_string(value) : format(pattern, static_cast<double>(value) / scale);
}

// Field offsets count from the start of the packet, so `p` must point to the sync byte and not to
// the payload. Nothing is checked against the packet's length here: callers pass the 64-byte
// buffer that decodePayload or PendingRequest holds. `unit` matters only to fields of type length.
std::string fieldValue(const Field& field, const unsigned char* p, unsigned unit) {
    const unsigned char* at = p + field.offset;
    const size_t end = static_cast<size_t>(field.offset + field.width);
    switch (field.type) {
    case FieldType::u8: return scaled(at[0], field.scale);
    case FieldType::u16: return scaled(be16(at), field.scale);
    case FieldType::u32: return scaled(be32(at), field.scale);
    case FieldType::u64: return std::to_string(be64(at));
    // The cast to 16 bits restores the sign before scaling: the bytes FF FE read as 65534 and
    // become -2.
    case FieldType::i16: return scaled(static_cast<int16_t>(be16(at)), field.scale);
    case FieldType::i32: return scaled(static_cast<int32_t>(be32(at)), field.scale);
    case FieldType::boolean: return at[0] != 0 ? "true" : "false";
    case FieldType::text:
    case FieldType::decimal: return "\"" + text(p, static_cast<size_t>(field.offset), end) + "\"";
    case FieldType::hex: return hexBytes(at, static_cast<size_t>(field.width));
    case FieldType::length: return lengthText(be32(at), unit);
    // Low byte first, unlike u16: the bytes 34 12 give 0x1234, printed as 4660.
    case FieldType::u16le: return std::to_string(at[0] | at[1] << 8);
    case FieldType::u32le: return std::to_string(le32(at));
    }
    return "";
}

// ---- Decoding state ------------------------------------------------------------

struct Decoded {
    // One line for the reader, built up by add. Code that assigns it must do so before the first
    // add, or the appended values are lost.
    std::string summary;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> warnings;

    // Puts the value in both the field list and the summary. Decoders that want a value only in
    // the list, such as the command's name, append to `fields` directly.
    void add(const std::string& name, const std::string& value) {
        fields.emplace_back(name, value);
        summary += " " + name + "=" + value;
    }
};

// The last request seen on an out pipe. Replies are paired with it by order of arrival, and it
// stays in place until the next request replaces it. `bytes` is the whole packet, because a reply
// may need the request's identifier and sub-command to be understood.
struct PendingRequest {
    bool present = false;
    uint64_t frame = 0;
    uint64_t timeUs = 0;
    unsigned char bytes[64] = {};
    // Set only for requests that came through the tunnel. The command is 0 when the completed
    // frame had no content.
    bool bootloader = false;
    unsigned char bootloaderCommand = 0;
};

// A bootloader frame being reassembled from tunnel packets.
struct Reassembly {
    // The raw payload bytes, escapes included; unframe removes the escapes once the frame is
    // complete.
    std::vector<unsigned char> stream;
    // Kept between packets because an escape byte may be the last of one payload and the byte it
    // protects the first of the next.
    bool escaped = false;
};

struct DeviceState {
    // The two directions are reassembled separately, so a partly received answer does not mix with
    // the bytes of a request. decodeCapture keeps one such state per interface number.
    PendingRequest request;
    Reassembly out;
    Reassembly in;
};

void addFields(Decoded& d, const Field* fields, int count, const unsigned char* p, unsigned unit) {
    // The fields appear in table order, in the summary as well as in the list.
    for (int i = 0; i < count; ++i) d.add(fields[i].name, fieldValue(fields[i], p, unit));
}

void addPositions(Decoded& d, const unsigned char* reply, unsigned char sub) {
    // Byte 2 packs the set in the high four bits and the unit in the low four: 0x61 is set 6, unit
    // 1, so six positions in thousandths follow.
    unsigned set = sub >> 4;
    unsigned unit = sub & 0x0F;
    d.add("set", std::to_string(set));
    // The set is also the number of positions. Limiting it to 4 to 6 bounds the reads: six
    // four-byte values from offset 3 end at byte 26, well inside the packet. Other sets show only
    // their number.
    if (set < 4 || set > 6) return;
    for (unsigned i = 0; i < set; ++i) {
        std::string name = "position" + std::to_string(i);
        // Unit 3 carries two-byte integers printed as they are; the other units carry four-byte
        // lengths that go through lengthText.
        if (unit == 3) d.add(name, std::to_string(be16(reply + 3 + 2 * i)));
        else d.add(name, lengthText(be32(reply + 3 + 4 * i), unit));
    }
}

void decodeRequest(Decoded& d, const unsigned char* p) {
    unsigned char command = p[1], sub = p[2];
    const Command* entry = findCommand(command, sub);
    // Assigned before the fields are added, since add appends to it. An unknown command stops
    // after this with its name only.
    d.summary = commandName(command, sub) + " request";
    d.fields.emplace_back("command", commandName(command, sub));
    if (entry == nullptr) return;
    // By default the whole sub-command byte is taken as the unit. For identifiers that pack set
    // and unit only the low half is: 0x52 gives set 5, unit 2.
    unsigned unit = sub;
    if (setsAndUnits(command)) {
        // 0xFF is not split into a set and a unit for display, yet its low half is still passed
        // on, so a length field is shown in hundredths.
        if (sub != 0xFF) {
            d.add("set", std::to_string(sub >> 4));
            d.add("unit", std::to_string(sub & 0x0F));
        }
        unit = sub & 0x0F;
    }
    addFields(d, entry->request, entry->requestCount, p, unit);
}

void addResponse(Decoded& d, const PendingRequest& request, uint64_t timeUs) {
    // Must run after the reply's decoder, which assigns the summary this appends to. Without a
    // known request nothing is added.
    if (!request.present) return;
    // Microseconds to milliseconds: a difference of 2500 is shown as "2.500".
    double ms = static_cast<double>(timeUs - request.timeUs) / 1000.0;
    d.fields.emplace_back("request_frame", std::to_string(request.frame));
    d.fields.emplace_back("response_time", format("%.3f", ms));
    d.summary += " (frame " + std::to_string(request.frame) + ", " + format("%.3f", ms) + " ms)";
}

void decodeStatus(Decoded& d, const unsigned char* p, const std::string& name) {
    // The summary is written out whole and the fields are appended directly, because add would
    // repeat the values in its own name=value form.
    unsigned code = p[tavixprotocol::status::codeOffset];
    int32_t status = statusOfCode(code);
    d.summary = name + " status " + statusName(status) + " (" + std::to_string(status) + ") code=" + hex2(code);
    d.fields.emplace_back("command", name);
    d.fields.emplace_back("status_code", hex2(code));
    d.fields.emplace_back("status_name", statusName(status));
    d.fields.emplace_back("status", std::to_string(status));
    // Only this code is followed by a text. It is read up to a zero byte or the end of the packet,
    // so an unterminated message stays inside the buffer.
    if (code == tavixprotocol::status::message) {
        std::string message = text(p, tavixprotocol::statusTextOffset, tavixprotocol::packetSize);
        d.fields.emplace_back("error_text", message);
        d.summary += " text=\"" + message + "\"";
    }
}

void decodeReply(Decoded& d, const unsigned char* p, const PendingRequest& request) {
    const unsigned char* q = request.bytes;
    // The request supplies the name where there is one, because a status packet has its own
    // identifier in byte 1 instead of the command's. Without a request the reply's own bytes have
    // to do.
    std::string name = request.present ? commandName(q[1], q[2]) : commandName(p[1], p[2]);
    // A reboot is answered with a status in byte 2, whatever byte 1 holds.
    const Command* asked = request.present ? findCommand(q[1], q[2]) : nullptr;
    // Tested before the echo: a status packet does not repeat the command in byte 1 and would
    // otherwise be reported as a wrong echo.
    if (p[1] == tavixprotocol::statusPacketId || (asked != nullptr && asked->anyId)) {
        decodeStatus(d, p, name);
        return;
    }
    d.summary = name + " reply";
    d.fields.emplace_back("command", name);
    // Decoding stops at a wrong echo, since the layout chosen for the request says nothing about
    // this packet's bytes. The command field keeps the request's name while the summary names what
    // was echoed.
    if (request.present && p[1] != q[1]) {
        d.warnings.push_back("reply echoes command " + hex2(p[1]) + ", the request was " + hex2(q[1]));
        d.summary = commandName(p[1], p[2]) + " reply (wrong echo)";
        return;
    }
    // The layout is looked up with the sub-command that was asked for; a capture that begins with
    // a reply has to use the reply's own.
    unsigned char sub = request.present ? q[2] : p[2];
    const Command* entry = findCommand(p[1], sub);
    if (entry != nullptr && std::strcmp(entry->layout, "positions") == 0) {
        // A differing sub-command is only a warning here. The positions are still decoded, by the
        // reply's own byte 2, because that byte describes how the values in this packet are laid
        // out.
        if (p[2] != sub) d.warnings.push_back("reply echoes sub-command " + hex2(p[2]) + ", the request was " + hex2(sub));
        addPositions(d, p, p[2]);
        return;
    }
    if (entry != nullptr) addFields(d, entry->replyFields, entry->replyCount, p, sub);
}

void decodeEvent(Decoded& d, const unsigned char* p) {
    unsigned kind = p[1], sub = p[2];
    // Measurements are recognised by their class alone, before the event table is searched by
    // class and sub-class. Unit 0 means that a length field would be shown in hundredths.
    if (kind == tavixprotocol::event::measurementClass) {
        d.summary = "measurement";
        d.fields.emplace_back("kind", "measurement");
        addFields(d, tavixprotocol::measurementFields, tavixprotocol::measurementFieldCount, p, 0);
        return;
    }
    const tavixprotocol::EventClass* event = tavixprotocol::findEventClass(p[1], p[2]);
    if (event == nullptr) {
        d.summary = "event-pipe packet not decoded (class " + hex2(kind) + ", sub-class " + hex2(sub) + ")";
        d.fields.emplace_back("kind", "unknown");
        d.warnings.push_back("event class " + hex2(kind) + " sub-class " + hex2(sub) + " is not decoded");
        return;
    }
    d.summary = "event";
    d.fields.emplace_back("kind", "event");
    d.add("type", std::to_string(event->type));
    // The type's name as the tool names it everywhere (not in the summary,
    // which is the dissector's).
    d.fields.emplace_back("typeName", event->typeName);
    // The time stamp fills bytes 3 to 10, which is why the layouts below start reading at byte 11.
    d.add("timeStamp", std::to_string(be64(p + 3)));
    switch (event->layout) {
    case tavixprotocol::EventLayout::settings: {
        // Four header bytes come first; the elements themselves start at byte 15.
        unsigned id = p[11], first = p[12], last = p[13], size = p[14];
        d.add("setting", hex2(id));
        d.add("first", std::to_string(first));
        d.add("last", std::to_string(last));
        d.add("size", std::to_string(size));
        // An inverted range or a size outside 1 to 4 leaves only the header values in the output.
        if (first <= last && size >= 1 && size <= 4) {
            unsigned offset = 15;
            // The packet's room limits the elements as well as `last` does. With size 4 the
            // twelfth element starts at byte 59 and ends at 62, and a thirteenth is not read. The
            // counter is wider than a byte, so a `last` of 255 still ends the loop.
            for (unsigned i = first; i <= last && offset + size <= 63; ++i, offset += size) {
                uint64_t value = 0;
                // High byte first: 01 02 gives 258.
                for (unsigned b = 0; b < size; ++b) value = value << 8 | p[offset + b];
                d.add("element" + std::to_string(i), std::to_string(value));
            }
        }
        break;
    }
    case tavixprotocol::EventLayout::fields:
        addFields(d, event->fields, event->fieldCount, p, 0);
        break;
    case tavixprotocol::EventLayout::raw:
        // Bytes 11 to 63, the rest of the packet after the time stamp.
        d.add("data", hexBytes(p + 11, 53));
        break;
    }
}

// Feeds one tunnel payload into a reassembly; true when it ended a frame.
bool reassemble(Reassembly& r, const unsigned char* payload, size_t length) {
    // Bytes are kept even before a start byte is seen; unframe skips them later. Once a frame
    // ends, the rest of the payload is not looked at, which drops padding after the end byte. The
    // caller must replace the reassembly after a true result, or the old bytes would precede the
    // next frame.
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = payload[i];
        r.stream.push_back(b);
        // The byte after an escape is plain data, so an escaped end byte does not finish the
        // frame.
        if (r.escaped) {
            r.escaped = false;
        } else if (b == tavixprotocol::DLE) {
            r.escaped = true;
        } else if (b == tavixprotocol::EOT && r.stream.size() > 0) {
            // An end before any start is no frame's end.
            for (size_t k = 0; k + 1 < r.stream.size(); ++k) {
                if (r.stream[k] == tavixprotocol::SOH) return true;
            }
        }
    }
    return false;
}

// The content of a frame (escapes removed) and whether its CRC is right.
struct Frame {
    // False when the stream has no unescaped start, no end, or fewer than two bytes for the CRC. A
    // valid frame can still have empty content, when only the CRC was sent.
    bool valid = false;
    std::vector<unsigned char> content;
    uint16_t crcReceived = 0;
    uint16_t crcComputed = 0;
};

Frame unframe(const std::vector<unsigned char>& stream) {
    Frame frame;
    // Works in two passes over one index: the first finds the start byte, the second collects
    // unescaped bytes up to the end byte.
    size_t i = 0;
    bool escaped = false;
    // The first start byte that is not escaped.
    for (; i < stream.size(); ++i) {
        if (escaped) { escaped = false; continue; }
        if (stream[i] == tavixprotocol::DLE) { escaped = true; continue; }
        if (stream[i] == tavixprotocol::SOH) break;
    }
    if (i >= stream.size()) return frame;
    std::vector<unsigned char> data;
    escaped = false;
    bool ended = false;
    for (++i; i < stream.size(); ++i) {
        unsigned char b = stream[i];
        // This test comes first so that an escaped start, end or escape byte is stored as data
        // instead of acting as a control byte.
        if (escaped) { data.push_back(b); escaped = false; continue; }
        if (b == tavixprotocol::DLE) { escaped = true; continue; }
        // A new start byte inside a frame drops what was collected, so only the bytes after the
        // last start are decoded.
        if (b == tavixprotocol::SOH) { data.clear(); continue; }
        if (b == tavixprotocol::EOT) { ended = true; break; }
        data.push_back(b);
    }
    if (!ended || data.size() < 2) return frame;
    frame.valid = true;
    // The last two bytes are the CRC, low byte first: 34 12 is 0x1234. They are removed before the
    // CRC is computed, which therefore covers the unescaped content alone.
    frame.crcReceived = static_cast<uint16_t>(data[data.size() - 2] | data[data.size() - 1] << 8);
    frame.content.assign(data.begin(), data.end() - 2);
    // The bootloader frames carry CRC-16/XMODEM, the tool's one CRC.
    frame.crcComputed = crc16Xmodem(frame.content.data(), frame.content.size());
    return frame;
}

const char* bootloaderName(unsigned command) {
    // The fallback means callers get a string they can join to others without testing for null.
    const char* name = tavixprotocol::bootloaderCommandName(static_cast<unsigned char>(command));
    return name != nullptr ? name : "bootloader command";
}

void decodeBootloaderFrame(Decoded& d, const Frame& frame, bool request, const PendingRequest& pending) {
    // This return protects the reads of c[0] below, which need at least one byte of content.
    if (!frame.valid || frame.content.empty()) {
        d.summary = std::string("bootloader ") + (request ? "request" : "answer") + " frame without content";
        d.warnings.push_back("bootloader frame without start, end or content");
        return;
    }
    const std::vector<unsigned char>& c = frame.content;
    std::string name = bootloaderName(c[0]);
    d.summary = name + (request ? " request" : " answer");
    d.fields.emplace_back("btldr_command", name);
    namespace boot = tavixprotocol::bootloader;
    // Six bytes are the command and the shortest record: count, two address bytes, type and
    // checksum, with no data. This is the layout of an Intel HEX record in binary form.
    if (request && c[0] == boot::btldrProgramFlash && c.size() >= 6) {
        const unsigned char* r = c.data() + 1;
        size_t n = c.size() - 1;
        unsigned count = r[0];
        d.add("record_type", std::to_string(r[3]));
        d.add("address", hex4(be16(r + 1)));
        d.add("count", std::to_string(count));
        // Requires one more byte after the data, the checksum. The whole record must then sum to 0
        // modulo 256: 02 00 10 00 AA 55 adds up to 0x111, so a checksum of EF brings it to 0x200
        // and is good. When the count claims more than the frame holds, data and checksum are left
        // out.
        if (4 + count < n) {
            d.add("data", hexBytes(r + 4, count));
            unsigned sum = 0;
            for (size_t k = 0; k < n; ++k) sum += r[k];
            d.add("checksum", (sum & 0xFF) == 0 ? "good" : "bad");
        }
    } else if (request && c[0] == boot::btldrReadCrc && c.size() >= 9) {
        // Nine bytes are the command and two 32-bit values, both low byte first, unlike the
        // record's address above.
        d.add("value1", std::to_string(le32(c.data() + 1)));
        d.add("value2", std::to_string(le32(c.data() + 5)));
    } else if (!request && c[0] == boot::btldrReadVersion && c.size() >= 3) {
        d.add("major", std::to_string(c[1]));
        d.add("minor", std::to_string(c[2]));
    } else if (!request && c[0] == boot::btldrReadCrc && c.size() >= 3) {
        d.add("crc", hex4(static_cast<unsigned>(c[1] | c[2] << 8)));
    }
    // A wrong CRC does not suppress the fields already decoded; it is reported beside them as a
    // field and a warning.
    bool good = frame.crcReceived == frame.crcComputed;
    d.add("frame_crc", good ? "good" : "bad");
    if (!good) {
        d.warnings.push_back("bootloader frame CRC " + hex4(frame.crcReceived) + " is wrong (computed " +
                             hex4(frame.crcComputed) + ")");
    }
    // Only an answer to a tunnelled request can be compared. After an ordinary request the stored
    // bootloader command has no meaning.
    if (!request && pending.present && pending.bootloader && pending.bootloaderCommand != c[0]) {
        d.warnings.push_back(std::string("answer to ") + bootloaderName(c[0]) + ", the request was " +
                             bootloaderName(pending.bootloaderCommand));
    }
}

// One data-carrying transfer of the instrument's pipes.
Decoded decodePayload(DeviceState& state, uint8_t endpoint, const unsigned char* data, size_t length,
                      uint64_t frame, uint64_t timeUs) {
    Decoded d;
    // The zeroed buffer lets the decoders read at fixed offsets: a short transfer is padded with
    // zeros and a long one is cut at 64 bytes.
    unsigned char p[64] = {};
    std::memcpy(p, data, length > 64 ? 64 : length);
    // A packet without the sync byte returns before any state is touched, so it neither replaces
    // the pending request nor enters a reassembly.
    if (p[0] != tavixprotocol::syncByte) {
        d.summary = "bad sync byte " + hex2(p[0]);
        d.fields.emplace_back("sync", hex2(p[0]));
        d.warnings.push_back("sync byte is " + hex2(p[0]) + ", not " + hex2(tavixprotocol::syncByte));
        return d;
    }
    const bool tunnel = p[1] == tavixprotocol::tunnelChannel && p[2] == tavixprotocol::tunnelFrameData;
    if (endpoint == tavixprotocol::pipe::pipe1Out || endpoint == tavixprotocol::pipe::pipe2Out) {
        if (tunnel) {
            // Has to be read before reassemble, which fills the stream. The first packet of a
            // tunnelled request sets the pending request and its time; later packets of the same
            // frame leave that time alone.
            bool starts = state.out.stream.empty();
            if (starts) {
                state.request = PendingRequest();
                state.request.present = true;
                state.request.frame = frame;
                state.request.timeUs = timeUs;
                std::memcpy(state.request.bytes, p, 64);
                state.request.bootloader = true;
            }
            // The payload is the packet less its three header bytes: 64 - 3 = 61.
            if (reassemble(state.out, p + 3, 61)) {
                Frame f = unframe(state.out.stream);
                state.out = Reassembly();
                state.request.bootloaderCommand = f.content.empty() ? 0 : f.content[0];
                // The request is known by the frame that completed it, while its time stays that
                // of its first packet; the response time thus includes sending the whole request.
                state.request.frame = frame;
                // A new request discards an unfinished answer, so leftovers of an earlier exchange
                // cannot run into the next one.
                state.in = Reassembly();
                decodeBootloaderFrame(d, f, true, state.request);
            } else {
                d.summary = "bootloader frame data";
                // Bounds the memory when no end byte arrives. Sixteen packets hold 976 bytes and
                // the seventeenth makes 1037, so the stream is dropped there and the next tunnel
                // packet counts as the start of a request.
                if (state.out.stream.size() > 1000) state.out = Reassembly();
            }
            return d;
        }
        // Starting from a fresh object also clears the bootloader marks of an earlier tunnelled
        // request.
        state.request = PendingRequest();
        state.request.present = true;
        state.request.frame = frame;
        state.request.timeUs = timeUs;
        std::memcpy(state.request.bytes, p, 64);
        decodeRequest(d, p);
        return d;
    }
    if (endpoint == tavixprotocol::pipe::pipe1In) {
        if (tunnel) {
            if (reassemble(state.in, p + 3, 61)) {
                Frame f = unframe(state.in.stream);
                state.in = Reassembly();
                decodeBootloaderFrame(d, f, false, state.request);
                // Comes after the frame's decoder because it appends to the summary written there.
                addResponse(d, state.request, timeUs);
            } else {
                d.summary = "bootloader frame data";
                if (state.in.stream.size() > 1000) state.in = Reassembly();
            }
            return d;
        }
        decodeReply(d, p, state.request);
        addResponse(d, state.request, timeUs);
        return d;
    }
    // Endpoints other than the two out pipes and pipe1In end up here and are decoded as event
    // packets, without using the device state.
    decodeEvent(d, p);
    return d;
}

// ---- pcapng ---------------------------------------------------------------------

class Reader {
public:
    // Keeps a reference to the bytes, so they must outlive the reader. The two accessors do not
    // check bounds; decodeCapture checks the block or option range before it calls them.
    explicit Reader(const std::vector<unsigned char>& bytes) : data(bytes) {}

    uint32_t u32(size_t at) const {
        const unsigned char* p = data.data() + at;
        return swapped ? (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                          static_cast<uint32_t>(p[2]) << 8 | p[3])
                       : le32(p);
    }
    uint16_t u16(size_t at) const {
        const unsigned char* p = data.data() + at;
        return static_cast<uint16_t>(swapped ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
    }

    const std::vector<unsigned char>& data;
    // Set from the latest section header. It applies to pcapng's own numbers only; the USB header
    // inside a packet is little-endian in either case and is read without the reader.
    bool swapped = false;
};

struct Interface {
    uint16_t linkType = 0;
    std::string name;
    // Microseconds are pcapng's default when an interface gives no resolution option.
    uint64_t unitsPerSecond = 1000000;
};

uint64_t power10(unsigned exponent) {
    uint64_t value = 1;
    // Stops at 19 because 10^19 is the largest power of ten that fits in 64 bits. An exponent of 6
    // gives 1000000.
    for (unsigned i = 0; i < exponent && i < 19; ++i) value *= 10;
    return value;
}

} // namespace

// Walks the file block by block: section headers set the byte order, interface blocks fill a
// table, and packet blocks refer to it by number and feed that interface's DeviceState. Order
// therefore matters, since replies are understood through earlier requests. A structural error
// throws through fail, so the caller gets no partial result.
CaptureDecoding decodeCapture(const std::vector<unsigned char>& file) {
    CaptureDecoding result;
    Reader r(file);
    if (file.size() < 4) fail("the file is empty or too short to be a capture (" + std::to_string(file.size()) + " bytes)");
    uint32_t first = le32(file.data());
    // The microsecond and nanosecond magics of the older format, in both byte orders, to give a
    // more helpful message than the general one below.
    if (first == 0xA1B2C3D4u || first == 0xD4C3B2A1u || first == 0xA1B23C4Du || first == 0x4D3CB2A1u) {
        fail("this is a pcap file, not pcapng: capture with TAVIX_CAPTURE, or convert it (editcap -F pcapng)");
    }
    if (first != 0x0A0D0D0Au) fail("not a pcapng file: it does not start with a section header block");

    std::vector<Interface> interfaces;
    std::map<uint32_t, DeviceState> devices;
    uint64_t frame = 0;
    // `next` is set once the block's length has been checked, so a `continue` further down still
    // moves on. The minimum length of 12 guarantees progress.
    for (size_t at = 0, next = 0; at < file.size(); at = next) {
        // Twelve bytes are the smallest block: type, length and the repeated length. They also
        // cover the byte-order magic read at offset 8.
        if (file.size() - at < 12) fail("truncated: the block at offset " + std::to_string(at) + " is cut short");
        uint32_t type = le32(file.data() + at);
        // The section header's type reads the same in both byte orders, so it can be recognised
        // before the order of its section is known.
        if (type == 0x0A0D0D0Au) {
            uint32_t magic = le32(file.data() + at + 8);
            if (magic == 0x1A2B3C4Du) r.swapped = false;
            else if (magic == 0x4D3C2B1Au) r.swapped = true;
            else fail("corrupt section header at offset " + std::to_string(at) + " (bad byte-order magic)");
            // Interface numbers start again at 0 in each section.
            interfaces.clear();
        } else {
            type = r.u32(at);
        }
        uint32_t length = r.u32(at + 4);
        if (length < 12 || length % 4 != 0) {
            fail("corrupt block at offset " + std::to_string(at) + " (length " + std::to_string(length) + ")");
        }
        // Compared with the bytes that remain rather than by adding to `at`, so a huge length
        // cannot overflow the sum.
        if (length > file.size() - at) {
            fail("truncated: the block at offset " + std::to_string(at) + " needs " + std::to_string(length) +
                 " bytes, the file has " + std::to_string(file.size() - at));
        }
        if (r.u32(at + length - 4) != length) {
            fail("corrupt block at offset " + std::to_string(at) + " (its two lengths differ)");
        }
        next = at + length;
        const size_t body = at + 8;
        // Leaves out the repeated length, so the body and its options lie between `body` and
        // `end`.
        const size_t end = at + length - 4;
        if (type == 0x00000001u) {
            if (end - body < 8) fail("corrupt interface block at offset " + std::to_string(at));
            Interface itf;
            itf.linkType = r.u16(body);
            if (itf.linkType != 249) {
                fail("interface " + std::to_string(interfaces.size()) + " has link type " +
                     std::to_string(itf.linkType) + ", not USB packets with the Windows capture header (249)");
            }
            // Options are a code, a size and a value padded to four bytes: size 5 advances by 4 +
            // 8 = 12. Code 0 ends the list, and an option that would pass the block's end stops
            // the walk without an error.
            for (size_t o = body + 8; o + 4 <= end;) {
                uint16_t code = r.u16(o), size = r.u16(o + 2);
                if (code == 0 || o + 4 + size > end) break;
                if (code == 2) itf.name.assign(reinterpret_cast<const char*>(file.data() + o + 4), size);
                if (code == 9 && size >= 1) {
                    unsigned char res = file[o + 4];
                    // The high bit selects a power of two, otherwise it is a power of ten: 0x06 is
                    // 1000000 units per second, 0x8A is 1024. The mask keeps the shift at 63 or
                    // less.
                    itf.unitsPerSecond = (res & 0x80) ? (uint64_t(1) << (res & 0x3F)) : power10(res);
                    if (itf.unitsPerSecond == 0) itf.unitsPerSecond = 1000000;
                }
                o += 4 + ((size + 3u) & ~3u);
            }
            interfaces.push_back(itf);
        } else if (type == 0x00000006u) {
            // Counted before any filtering, so the numbers are positions in the capture, starting
            // at 1, and skip values where a packet is not reported.
            ++frame;
            if (end - body < 20) fail("corrupt packet block at offset " + std::to_string(at));
            uint32_t id = r.u32(body);
            if (id >= interfaces.size()) {
                fail("packet " + std::to_string(frame) + " names interface " + std::to_string(id) +
                     ", which the capture does not describe");
            }
            const Interface& itf = interfaces[id];
            // The time stamp is two 32-bit halves, the high one first, in both byte orders.
            uint64_t ts = static_cast<uint64_t>(r.u32(body + 4)) << 32 | r.u32(body + 8);
            uint32_t captured = r.u32(body + 12);
            if (captured > end - (body + 20)) fail("corrupt packet block at offset " + std::to_string(at) + " (data longer than the block)");
            const unsigned char* pkt = file.data() + body + 20;
            if (captured < 27) fail("packet " + std::to_string(frame) + " is too short for its USB header");
            // The header gives its own length and may be longer than the 27 basic bytes. The check
            // below also keeps the subtraction for the data length from going under zero.
            uint16_t headerLength = static_cast<uint16_t>(pkt[0] | pkt[1] << 8);
            if (headerLength < 27 || headerLength > captured) {
                fail("packet " + std::to_string(frame) + " has a bad USB header length (" + std::to_string(headerLength) + ")");
            }
            DecodedTransfer t;
            t.frame = frame;
            // Microsecond stamps are copied exactly; others go through double. A nanosecond stamp
            // of 1500000 becomes 1500.
            if (itf.unitsPerSecond == 1000000) {
                t.timestampUs = ts;
            } else {
                // Another resolution, in microseconds; a time beyond the range is the range's end.
                double us = static_cast<double>(ts) * 1e6 / static_cast<double>(itf.unitsPerSecond);
                // The limit lies just below 2^64, about 1.845e19; converting a double beyond that
                // range to an integer would be undefined.
                t.timestampUs = us >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us);
            }
            t.interfaceId = id;
            t.interfaceName = itf.name;
            t.usbStatus = le32(pkt + 10);
            uint8_t info = pkt[16];
            t.endpoint = pkt[21];
            uint8_t transfer = pkt[22];
            uint32_t dataLength = captured - headerLength;
            t.length = dataLength;
            // The packet's comment: the outcome of a transfer that failed.
            size_t options = body + 20 + ((captured + 3u) & ~3u);
            for (size_t o = options; o + 4 <= end;) {
                uint16_t code = r.u16(o), size = r.u16(o + 2);
                if (code == 0 || o + 4 + size > end) break;
                if (code == 1) t.comment.assign(reinterpret_cast<const char*>(file.data() + o + 4), size);
                o += 4 + ((size + 3u) & ~3u);
            }
            // 3 is the bulk transfer type. The skipped packets have already been counted as
            // frames.
            if (transfer != 3) continue; // descriptor reads and the like
            const bool completion = (info & 1) != 0;
            // Data is decoded whichever stage of the transfer carries it. Without data, only a
            // completion with a failure status is reported; plain submissions and empty successes
            // leave no entry.
            if (dataLength > 0) {
                // The map creates an empty state at the interface's first data packet.
                Decoded d = decodePayload(devices[id], t.endpoint, pkt + headerLength, dataLength, frame, t.timestampUs);
                t.summary = d.summary;
                t.fields = d.fields;
                t.warnings = d.warnings;
                result.transfers.push_back(t);
            } else if (completion && t.usbStatus != 0) {
                t.summary = "no data: " + (t.comment.empty() ? std::string("failed") : t.comment);
                result.transfers.push_back(t);
            }
        } else if (type == 0x00000005u) {
            // Interface statistics: a closing comment, e.g. the size bound.
            for (size_t o = body + 12; o + 4 <= end;) {
                uint16_t code = r.u16(o), size = r.u16(o + 2);
                if (code == 0 || o + 4 + size > end) break;
                if (code == 1) {
                    std::string note(reinterpret_cast<const char*>(file.data() + o + 4), size);
                    // Only a repeat of the note just before is dropped, such as the same comment
                    // given for several interfaces in a row: A, A, B, A is kept as A, B, A.
                    if (result.notes.empty() || result.notes.back() != note) result.notes.push_back(note);
                }
                o += 4 + ((size + 3u) & ~3u);
            }
        } else if (type == 0x00000002u || type == 0x00000003u) {
            ++frame; // older packet blocks count as frames; their contents are not decoded
        }
    }
    return result;
}

CaptureDecoding decodeCaptureFile(const std::string& path) {
    // Binary mode keeps the bytes as they are; text mode on Windows would alter line endings and
    // shift the block offsets.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    // The extra parentheses make this a variable; without them the line would declare a function.
    // The whole file is held in memory, and an empty one is refused by decodeCapture's size check.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeCapture(bytes);
}

} // namespace tavix

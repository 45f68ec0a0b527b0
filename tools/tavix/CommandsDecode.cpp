// tavix decode FILE.pcapng: the decoding of a capture as text, one line per
// transfer, or as JSON. Needs no instrument and no library call.
#include "CaptureDecode.h"
#include "Commands.h"
#include "HexFile.h"
#include "JsonValue.h"

#include <cstdio>
#include <cstdlib>

namespace tavix {

namespace {

// Bit 7 of a USB endpoint address gives the direction, so 0x81 is IN (towards the host) and 0x02
// is OUT.
const char* direction(uint8_t endpoint) { return (endpoint & 0x80) != 0 ? "IN" : "OUT"; }

std::string endpointText(uint8_t endpoint) {
    char text[16];
    std::snprintf(text, sizeof text, "%s 0x%02X", direction(endpoint), endpoint);
    return text;
}

// Seconds since the first transfer, to the microsecond.
std::string relativeTime(uint64_t us, uint64_t start) {
    char text[32];
    // A transfer stamped earlier than the first one counts as 0, because the unsigned subtraction
    // would otherwise wrap to a huge number. With start 1000000 and us 2500042, delta is 1500042
    // and the text is "1.500042".
    uint64_t delta = us >= start ? us - start : 0;
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(delta / 1000000),
                  static_cast<unsigned long long>(delta % 1000000));
    return text;
}

void printText(Context& ctx, const CaptureDecoding& decoding) {
    // Times count from the first transfer in the list. The test for an empty list matters because
    // front() on an empty vector is undefined.
    uint64_t start = decoding.transfers.empty() ? 0 : decoding.transfers.front().timestampUs;
    for (const DecodedTransfer& t : decoding.transfers) {
        char head[96];
        // The numbers in the format are minimum widths, so a longer interface name pushes its line
        // to the right. Only this head is bound by the 96-byte buffer; the summary is appended to
        // a std::string afterwards and may have any length.
        std::snprintf(head, sizeof head, "%6llu %12s %-10s %-8s %2u  ", static_cast<unsigned long long>(t.frame),
                      relativeTime(t.timestampUs, start).c_str(), t.interfaceName.c_str(),
                      endpointText(t.endpoint).c_str(), t.length);
        std::string line = head + t.summary;
        for (const std::string& warning : t.warnings) line += "  [warning: " + warning + "]";
        // The comment is shown only for a transfer with a length above 0, while printJson writes
        // every comment that is not empty.
        if (!t.comment.empty() && t.length > 0) line += "  [" + t.comment + "]";
        ctx.out.line(line);
    }
    for (const std::string& note : decoding.notes) ctx.out.line("# " + note);
}

// One line per transfer, so that a long capture reads line by line; every
// byte of text outside printable ASCII by its number.
void printJson(Context& ctx, const CaptureDecoding& decoding) {
    JsonStyle style;
    style.strings = JsonStyle::ascii;
    JsonWriter json(style);
    json.beginObject().key("transfers").beginArray();
    for (const DecodedTransfer& t : decoding.transfers) {
        json.lineBreak().beginObject();
        // The time here is the capture's own timestamp in microseconds, not the time relative to
        // the first transfer that printText shows.
        json.key("frame").value(t.frame).key("time_us").value(t.timestampUs);
        json.key("interface").value(t.interfaceName).key("endpoint").value(t.endpoint);
        json.key("direction").value(direction(t.endpoint)).key("length").value(t.length);
        json.key("usb_status").value(hexNumber(t.usbStatus, 8)).key("summary").value(t.summary);
        json.key("fields").beginObject();
        for (const auto& field : t.fields) json.key(field.first).value(field.second);
        json.endObject().key("warnings").beginArray();
        for (const std::string& warning : t.warnings) json.value(warning);
        json.endArray();
        // The key is left out when there is no comment, whereas "fields" and "warnings" are
        // written even when they are empty.
        if (!t.comment.empty()) json.key("comment").value(t.comment);
        json.endObject();
    }
    json.lineBreak().endArray().key("notes").beginArray();
    for (const std::string& note : decoding.notes) json.value(note);
    json.endArray().endObject();
    ctx.out.line(json.str());
}

int runDecode(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 1, "capture file");
    CaptureDecoding decoding;
    try {
        // The whole file is decoded before a line is printed, so a capture that raises
        // CaptureError gives an error with the path in front and no partial output.
        decoding = decodeCaptureFile(args.at(0));
    } catch (const CaptureError& error) {
        throw ToolError{args.at(0) + ": " + error.message};
    }
    if (ctx.options.json) printJson(ctx, decoding);
    else printText(ctx, decoding);
    return exitOk;
}

} // namespace

void setCaptureFile(const std::string& path) {
    // An empty value must be stopped here: on Windows, _putenv_s with an empty string removes the
    // variable instead of setting it.
    if (path.empty()) usageError("--capture needs a file");
#if defined(_WIN32)
    _putenv_s("TAVIX_CAPTURE", path.c_str());
#else
    // The last argument 1 replaces a value the environment already has, as _putenv_s does too, so
    // the option wins over an inherited TAVIX_CAPTURE.
    setenv("TAVIX_CAPTURE", path.c_str(), 1);
#endif
}

const Command decodeCommand = {
    "decode", "decode a capture of the instrument's traffic (pcapng)",
    "decode FILE.pcapng [--json]\n\n"
    "Prints every transfer of a capture made with TAVIX_CAPTURE (or 'tavix --capture FILE'),\n"
    "or of the simulator's wire log, decoded: one line per transfer with its frame number,\n"
    "time, instrument, endpoint, length and meaning; --json gives the same as a document.\n",
    runDecode};

} // namespace tavix

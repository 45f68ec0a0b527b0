// tavix decode FILE.pcapng: the decoding of a capture as text, one line per
// transfer, or as JSON. Needs no instrument and no library call.
#include "CaptureDecode.h"
#include "Commands.h"

#include <cstdio>
#include <cstdlib>

namespace tavix {

namespace {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* direction(uint8_t endpoint) { return (endpoint & 0x80) != 0 ? "IN" : "OUT"; }

std::string endpointText(uint8_t endpoint) {
    char text[16];
    std::snprintf(text, sizeof text, "%s 0x%02X", direction(endpoint), endpoint);
    return text;
}

// Seconds since the first transfer, to the microsecond.
std::string relativeTime(uint64_t us, uint64_t start) {
    char text[32];
    uint64_t delta = us >= start ? us - start : 0;
    std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(delta / 1000000),
                  static_cast<unsigned long long>(delta % 1000000));
    return text;
}

void printText(Context& ctx, const CaptureDecoding& decoding) {
    uint64_t start = decoding.transfers.empty() ? 0 : decoding.transfers.front().timestampUs;
    for (const DecodedTransfer& t : decoding.transfers) {
        char head[96];
        std::snprintf(head, sizeof head, "%6llu %12s %-10s %-8s %2u  ", static_cast<unsigned long long>(t.frame),
                      relativeTime(t.timestampUs, start).c_str(), t.interfaceName.c_str(),
                      endpointText(t.endpoint).c_str(), t.length);
        std::string line = head + t.summary;
        for (const std::string& warning : t.warnings) line += "  [warning: " + warning + "]";
        if (!t.comment.empty() && t.length > 0) line += "  [" + t.comment + "]";
        ctx.out.line(line);
    }
    for (const std::string& note : decoding.notes) ctx.out.line("# " + note);
}

void printJson(Context& ctx, const CaptureDecoding& decoding) {
    std::string out = "{\"transfers\":[";
    bool firstTransfer = true;
    for (const DecodedTransfer& t : decoding.transfers) {
        if (!firstTransfer) out += ",";
        firstTransfer = false;
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", t.usbStatus);
        out += "\n{\"frame\":" + std::to_string(t.frame) + ",\"time_us\":" + std::to_string(t.timestampUs) +
               ",\"interface\":" + jsonString(t.interfaceName) + ",\"endpoint\":" + std::to_string(t.endpoint) +
               ",\"direction\":\"" + direction(t.endpoint) + "\",\"length\":" + std::to_string(t.length) +
               ",\"usb_status\":\"" + status + "\",\"summary\":" + jsonString(t.summary) + ",\"fields\":{";
        bool firstField = true;
        for (const auto& field : t.fields) {
            if (!firstField) out += ",";
            firstField = false;
            out += jsonString(field.first) + ":" + jsonString(field.second);
        }
        out += "},\"warnings\":[";
        for (size_t i = 0; i < t.warnings.size(); ++i) out += (i > 0 ? "," : "") + jsonString(t.warnings[i]);
        out += "]";
        if (!t.comment.empty()) out += ",\"comment\":" + jsonString(t.comment);
        out += "}";
    }
    out += "\n],\"notes\":[";
    for (size_t i = 0; i < decoding.notes.size(); ++i) out += (i > 0 ? "," : "") + jsonString(decoding.notes[i]);
    out += "]}";
    ctx.out.line(out);
}

int runDecode(Context& ctx, Args& args) {
    args.finish();
    args.expect(1, 1, "capture file");
    CaptureDecoding decoding;
    try {
        decoding = decodeCaptureFile(args.at(0));
    } catch (const CaptureError& error) {
        throw ToolError{args.at(0) + ": " + error.message};
    }
    if (ctx.options.json) printJson(ctx, decoding);
    else printText(ctx, decoding);
    return EXIT_OK;
}

} // namespace

void setCaptureFile(const std::string& path) {
    if (path.empty()) usageError("--capture needs a file");
#if defined(_WIN32)
    _putenv_s("TAVIX_CAPTURE", path.c_str());
#else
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

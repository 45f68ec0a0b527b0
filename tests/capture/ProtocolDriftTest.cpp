// The two decoders of captures against the protocol's description: a capture
// written here holds a request and an answer of every command, a packet of
// every event class and a frame of every bootloader command; `tavix decode`
// (tools/tavix/CaptureDecode.cpp) must name each as the description does and
// show its fields, and the dissector under tshark must give the same
// decoding, frame by frame. A command added to the description and left out
// of either decoder, or decoded differently by the two, fails here; so does a
// field-table name of the description the tool's field table does not hold.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureDecode.h"
#include "Crc16.h"
#include "FieldTable.h"
#include "TAVIXProtocolTable.h"
#include "link/Pcapng.h"

namespace {

namespace pcapng = TAVIXSystem::pcapng;
namespace protocol = tavixprotocol;
using Packet = std::array<unsigned char, 64>;

// What the capture holds, frame by frame: the name the frame must carry and
// the field names its decoding must show.
struct Expected {
    std::string summaryStart;
    std::vector<std::string> fields;
};

class DriftCapture {
public:
    DriftCapture() {
        std::vector<unsigned char> block(4096);
        append(block, pcapng::writeSectionHeader(block.data(), block.size(), "protocol drift test"));
        append(block, pcapng::writeInterface(block.data(), block.size(), "TST0001", nullptr));
        unsigned char setup[8];
        unsigned char descriptor[18];
        pcapng::UsbRecord request, completion;
        pcapng::deviceDescriptorRecords(0x04D8, 0xF656, 1, 1, nextTime(), ++irp_, setup, descriptor, request,
                                        completion);
        record(request);
        record(completion);
    }

    // A bulk transfer of one packet; returns its frame number.
    uint64_t transfer(uint8_t endpoint, const Packet& data) {
        pcapng::UsbRecord r;
        r.timestampUs = nextTime();
        r.irpId = ++irp_;
        r.endpoint = endpoint;
        r.completion = (endpoint & 0x80) != 0;
        r.data = data.data();
        r.length = static_cast<uint32_t>(data.size());
        return record(r);
    }

    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    uint64_t nextTime() { return time_ += 1000; }
    void append(std::vector<unsigned char>& block, size_t size) {
        ASSERT_GT(size, 0u);
        bytes_.insert(bytes_.end(), block.begin(), block.begin() + static_cast<long>(size));
    }
    uint64_t record(const pcapng::UsbRecord& r) {
        std::vector<unsigned char> block(pcapng::usbRecordSize(r));
        append(block, pcapng::writeUsbRecord(block.data(), block.size(), 0, r));
        return ++frames_;
    }

    std::vector<unsigned char> bytes_;
    uint64_t time_ = 1700000000000000ull;
    uint64_t irp_ = 0x1000;
    uint64_t frames_ = 0;
};

// Bytes 3.. of every packet: capital letters, so that text fields print and
// no value holds the separators tshark's output uses.
Packet lettered(unsigned char id, unsigned char sub) {
    Packet p{};
    for (size_t i = 3; i < p.size(); ++i) p[i] = static_cast<unsigned char>('A' + (i * 7) % 26);
    p[0] = protocol::syncByte;
    p[1] = id;
    p[2] = sub;
    return p;
}

// Byte 2 of a request that selects the entry: its sub-command, or a set and
// unit of the right kind (set 4; unit 3 is steps, unit 1 a length).
unsigned char selector(const protocol::Command& c) {
    switch (c.match) {
    case protocol::SubMatch::exact: return c.sub;
    case protocol::SubMatch::any: return 0x00;
    case protocol::SubMatch::steps: return 0x40 | protocol::sub::unitSteps;
    case protocol::SubMatch::length: return 0x41;
    }
    return 0;
}

std::vector<std::string> names(const protocol::Field* fields, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fields[i].name);
    return out;
}

// A tunnelled bootloader frame: the content and its CRC, in one packet.
Packet bootloaderFrame(std::vector<unsigned char> content) {
    Packet p{};
    p[0] = protocol::syncByte;
    p[1] = protocol::tunnelChannel;
    p[2] = protocol::tunnelFrameData;
    size_t at = 3;
    p[at++] = protocol::SOH;
    uint16_t crc = tavixcommon::crc16Xmodem(content.data(), content.size());
    content.push_back(static_cast<unsigned char>(crc));
    content.push_back(static_cast<unsigned char>(crc >> 8));
    for (unsigned char b : content) {
        if (b == protocol::SOH || b == protocol::EOT || b == protocol::DLE) p[at++] = protocol::DLE;
        p[at++] = b;
    }
    p[at] = protocol::EOT;
    return p;
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(("timeout 300 " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

class ProtocolDrift : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DriftCapture capture;
        for (int i = 0; i < protocol::commandCount; ++i) {
            const protocol::Command& c = protocol::commands[i];
            Packet request = lettered(c.id, selector(c));
            expected[capture.transfer(0x01, request)] = {std::string(c.name) + " request",
                                                        names(c.request, c.requestCount)};
            Packet answer;
            std::vector<std::string> fields;
            std::string kind;
            if (c.reply == protocol::ReplyKind::status) {
                answer = lettered(c.anyId ? c.id : protocol::statusPacketId, 0x00);
                kind = " status TAVIX_OK";
            } else {
                answer = lettered(c.id, request[2]);
                for (int k = 0; k < c.replyCount; ++k) {
                    const protocol::Field& f = c.replyFields[k];
                    if (f.echo) answer[static_cast<size_t>(f.offset)] = request[static_cast<size_t>(f.offset)];
                }
                fields = names(c.replyFields, c.replyCount);
                if (std::string(c.layout) == "positions") fields = {"set", "position0", "position3"};
                kind = " reply";
            }
            expected[capture.transfer(0x81, answer)] = {std::string(c.name) + kind, fields};
        }
        Packet measurement = lettered(protocol::event::measurementClass, 0x00);
        expected[capture.transfer(0x82, measurement)] = {
            "measurement", names(protocol::measurementFields, protocol::measurementFieldCount)};
        for (const protocol::EventClass& e : protocol::eventClasses) {
            Packet event = lettered(e.eventClass, e.subClass);
            std::vector<std::string> fields = {"type", "timeStamp"};
            if (e.layout == protocol::EventLayout::settings) {
                // Setting 4: two elements of two bytes.
                event[11] = 4;
                event[12] = 0;
                event[13] = 1;
                event[14] = 2;
                fields.insert(fields.end(), {"setting", "first", "last", "size", "element0", "element1"});
            } else if (e.layout == protocol::EventLayout::raw) {
                fields.push_back("data");
            }
            for (const std::string& name : names(e.fields, e.fieldCount)) fields.push_back(name);
            expected[capture.transfer(0x82, event)] = {"event type=" + std::to_string(e.type), fields};
        }
        // Every bootloader command and an answer to it (the start of the
        // application has none): its content byte and two more.
        for (const protocol::BootloaderCommand& b : protocol::bootloaderCommands) {
            expected[capture.transfer(0x01, bootloaderFrame({b.id}))] = {std::string(b.name) + " request",
                                                                        {"frame_crc"}};
            if (b.id == protocol::bootloader::btldrJumpToApplication) continue;
            expected[capture.transfer(0x81, bootloaderFrame({b.id, 0x21, 0x43}))] = {std::string(b.name) + " answer",
                                                                                    {"frame_crc"}};
        }
        bytes = capture.bytes();
        char folder[] = "/tmp/tavix-drift-XXXXXX";
        if (mkdtemp(folder) != nullptr) {
            file = std::string(folder) + "/drift.pcapng";
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
        }
    }
    static void TearDownTestSuite() {
        if (file.empty()) return;
        std::remove(file.c_str());
        rmdir(file.substr(0, file.rfind('/')).c_str());
    }

    static std::map<uint64_t, Expected> expected;
    static std::vector<unsigned char> bytes;
    static std::string file;
};

std::map<uint64_t, Expected> ProtocolDrift::expected;
std::vector<unsigned char> ProtocolDrift::bytes;
std::string ProtocolDrift::file;

std::string fieldOf(const tavix::DecodedTransfer& t, const std::string& name) {
    for (const auto& field : t.fields) {
        if (field.first == name) return field.second;
    }
    return "";
}

TEST_F(ProtocolDrift, TavixDecodeNamesEveryCommandAndEventAsTheDescriptionDoes) {
    tavix::CaptureDecoding d = tavix::decodeCapture(bytes);
    std::map<uint64_t, const tavix::DecodedTransfer*> byFrame;
    for (const tavix::DecodedTransfer& t : d.transfers) byFrame[t.frame] = &t;
    for (const auto& entry : expected) {
        auto found = byFrame.find(entry.first);
        ASSERT_NE(found, byFrame.end()) << "frame " << entry.first << " (" << entry.second.summaryStart << ")";
        const std::string& summary = found->second->summary;
        EXPECT_EQ(summary.rfind(entry.second.summaryStart, 0), 0u)
            << "frame " << entry.first << ": " << summary << " does not start with " << entry.second.summaryStart;
        for (const std::string& name : entry.second.fields) {
            EXPECT_NE(summary.find(" " + name + "="), std::string::npos)
                << "frame " << entry.first << ": " << summary << " lacks " << name;
        }
        EXPECT_TRUE(found->second->warnings.empty()) << "frame " << entry.first << ": " << found->second->warnings[0];
    }
}

TEST_F(ProtocolDrift, TheDissectorDecodesEveryFrameAsTavixDecodeDoes) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ASSERT_FALSE(file.empty());
    std::string command = "tshark -X lua_script:" TAVIX_LUA_SCRIPT " -r " + file +
                          " -Y tavix -T fields -E separator=/t -E occurrence=f -e frame.number -e tavix.summary"
                          " -e tavix.command -e tavix.btldr.command";
    std::map<std::string, std::vector<std::string>> dissector;
    std::istringstream lines(run(command));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '\t');) row.push_back(part);
        row.resize(4);
        dissector[row[0]] = row;
    }
    tavix::CaptureDecoding d = tavix::decodeCapture(bytes);
    size_t compared = 0;
    for (const tavix::DecodedTransfer& t : d.transfers) {
        if (expected.count(t.frame) == 0) continue;
        auto found = dissector.find(std::to_string(t.frame));
        ASSERT_NE(found, dissector.end()) << "frame " << t.frame << " not dissected: " << t.summary;
        EXPECT_EQ(found->second[1], t.summary) << "frame " << t.frame;
        EXPECT_EQ(found->second[2], fieldOf(t, "command")) << "frame " << t.frame;
        EXPECT_EQ(found->second[3], fieldOf(t, "btldr_command")) << "frame " << t.frame;
        ++compared;
    }
    EXPECT_EQ(compared, expected.size());
}

TEST(ProtocolFieldNames, EveryFieldTableNameOfTheDescriptionIsInTheToolsFieldTable) {
    auto check = [](const protocol::Field* fields, int count, const char* owner) {
        for (int i = 0; i < count; ++i) {
            if (fields[i].table[0] == '\0') continue;
            EXPECT_NE(tavix::findField(fields[i].table), nullptr) << owner << "." << fields[i].name << ": "
                                                                  << fields[i].table;
        }
    };
    int named = 0;
    for (const protocol::Command& c : protocol::commands) {
        check(c.request, c.requestCount, c.name);
        check(c.replyFields, c.replyCount, c.name);
        for (int i = 0; i < c.replyCount; ++i) named += c.replyFields[i].table[0] != '\0';
    }
    check(protocol::measurementFields, protocol::measurementFieldCount, "measurement");
    for (const protocol::EventClass& e : protocol::eventClasses) check(e.fields, e.fieldCount, e.typeName);
    EXPECT_GT(named, 40);
}

} // namespace

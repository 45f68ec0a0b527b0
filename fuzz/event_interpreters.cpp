// Fuzz target: the host-side interpretation of events, on arbitrary
// TAVIXEvent records (any type value, any data): settingsEventUpdate, which
// writes a settings event's elements into the host's TAVIXSettings and
// TAVIXPositionSettings, and getEventProbeDetails, which reads a probe
// event's number, serial and values into the host's outputs.
//
// Input: the 72-byte record, a byte choosing which outputs are null, the
// length of the serial buffer (a signed byte, so that zero and negative
// lengths come up), then the host's records as they were before the call.
// Every output is heap memory of exactly its size, so a write past it is
// caught; the results are compared with a model written from the record
// layouts, byte for byte, untouched bytes included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "FuzzSupport.h"
#include "link/TAVIXLink.h"

using Link = TAVIXSystem::TAVIXLink;
using tavixfuzz::Input;

namespace {

typedef std::vector<uint8_t> Bytes;

// Where each setting identifier lands: the record, the field, the width of
// one element in the field and the field's number of elements, all taken
// from the field's declared type in the public header.
struct Target {
    uint8_t id;
    bool inPositions;
    size_t offset;
    unsigned width;
    unsigned count;
};

template <class Field> constexpr unsigned elementWidth() {
    return static_cast<unsigned>(sizeof(typename std::remove_all_extents<Field>::type));
}
template <class Field> constexpr unsigned elementCount() {
    return static_cast<unsigned>(sizeof(Field) / elementWidth<Field>());
}
#define TARGET(id, Record, field)                                                                            \
    Target {                                                                                                 \
        id, std::is_same<Record, TAVIXPositionSettings>::value, offsetof(Record, field),                     \
            elementWidth<decltype(Record::field)>(), elementCount<decltype(Record::field)>()                 \
    }

const Target targets[] = {
    TARGET(TAVIX_SETTING_0, TAVIXSettings, setting0),
    TARGET(TAVIX_SETTING_1, TAVIXSettings, setting1),
    TARGET(TAVIX_SETTING_2, TAVIXSettings, setting2),
    TARGET(TAVIX_SETTING_3, TAVIXSettings, setting3),
    TARGET(TAVIX_SETTING_4, TAVIXSettings, setting4),
    TARGET(TAVIX_SETTING_5, TAVIXSettings, setting5),
    TARGET(TAVIX_SETTING_6, TAVIXSettings, setting6),
    TARGET(TAVIX_SETTING_7, TAVIXSettings, setting7),
    TARGET(0xF0, TAVIXPositionSettings, selectedPositionSet),
    TARGET(0xF4, TAVIXPositionSettings, positionSet4Steps),
    TARGET(0xF5, TAVIXPositionSettings, positionSet5Steps),
    TARGET(0xF6, TAVIXPositionSettings, positionSet6Steps),
};
#undef TARGET

bool littleEndianHost() {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The settings update applied to the records' bytes. Element k of the event
// starts at data byte 4 + k * size and is already in host order (low byte
// first on this host); a field element takes its low `width` bytes, zero
// where the event's element is narrower or runs past the data area.
TAVIXError expectedSettingsUpdate(const TAVIXEvent& event, Bytes* settings, Bytes* positions) {
    if (event.type != TAVIX_EVENT_SETTINGS) return TAVIX_ERR_WRONG_EVENT;
    const unsigned first = event.data[1], last = event.data[2], size = event.data[3];
    if (first > last || size == 0) return TAVIX_ERR_WRONG_EVENT;
    const Target* target = nullptr;
    for (const Target& t : targets) {
        if (t.id == event.data[0]) target = &t;
    }
    if (target == nullptr) return TAVIX_ERR_WRONG_EVENT;
    Bytes* record = target->inPositions ? positions : settings;
    if (record == nullptr) return TAVIX_OK;
    for (unsigned i = first; i <= last && i < target->count; ++i) {
        const unsigned k = i - first;
        for (unsigned j = 0; j < target->width; ++j) {
            const size_t at = 4 + static_cast<size_t>(k) * size + j;
            const uint8_t byte = (j < size && at < sizeof event.data) ? event.data[at] : 0;
            (*record)[target->offset + i * target->width + j] = byte;
        }
    }
    return TAVIX_OK;
}

struct DetailOutputs {
    Bytes probe;  // 1 byte
    Bytes serial; // serialLength bytes (one guard byte when not above 0)
    Bytes values; // 3 x 4 bytes
};

TAVIXError expectedDetails(const TAVIXEvent& event, DetailOutputs& out, unsigned nulls, int serialLength) {
    if (event.type != TAVIX_EVENT_PROBE_DETAILS && event.type != TAVIX_EVENT_PROBE) return TAVIX_ERR_WRONG_EVENT;
    if (event.type == TAVIX_EVENT_PROBE_DETAILS) {
        if ((nulls & 2) == 0 && serialLength > 0) {
            const int limit = serialLength - 1 < 9 ? serialLength - 1 : 9;
            int n = 0;
            for (; n < limit && event.data[1 + n] != 0; ++n) out.serial[n] = event.data[1 + n];
            for (; n < serialLength; ++n) out.serial[n] = 0;
        }
        for (unsigned k = 0; k < 3; ++k) {
            if ((nulls & (4u << k)) == 0) std::memcpy(&out.values[4 * k], event.data + 10 + 4 * k, 4);
        }
    }
    if ((nulls & 1) == 0) out.probe[0] = event.data[0];
    return TAVIX_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FUZZ_REQUIRE(littleEndianHost());
    Input input(data, size);
    TAVIXEvent event;
    uint8_t raw[sizeof event];
    input.bytes(raw, sizeof raw);
    std::memcpy(&event, raw, sizeof event);
    const unsigned nulls = input.byte();
    const int serialLength = static_cast<int8_t>(input.byte());

    // ---- settingsEventUpdate ----
    Bytes settingsBefore(sizeof(TAVIXSettings)), positionsBefore(sizeof(TAVIXPositionSettings));
    input.bytes(settingsBefore.data(), settingsBefore.size());
    input.bytes(positionsBefore.data(), positionsBefore.size());
    const bool noSettings = (nulls & 0x40) != 0, noPositions = (nulls & 0x80) != 0;
    Bytes settingsExpected = settingsBefore, positionsExpected = positionsBefore;
    const TAVIXError expectedUpdate = expectedSettingsUpdate(event, noSettings ? nullptr : &settingsExpected,
                                                             noPositions ? nullptr : &positionsExpected);

    TAVIXSettings* settings = new TAVIXSettings;
    TAVIXPositionSettings* positions = new TAVIXPositionSettings;
    std::memcpy(settings, settingsBefore.data(), sizeof *settings);
    std::memcpy(positions, positionsBefore.data(), sizeof *positions);
    FUZZ_REQUIRE(Link::settingsEventUpdate(event, noSettings ? nullptr : settings, noPositions ? nullptr : positions) ==
                 expectedUpdate);
    FUZZ_REQUIRE(std::memcmp(settings, settingsExpected.data(), sizeof *settings) == 0);
    FUZZ_REQUIRE(std::memcmp(positions, positionsExpected.data(), sizeof *positions) == 0);
    delete settings;
    delete positions;

    // ---- getEventProbeDetails ----
    DetailOutputs before{Bytes(1, 0xA1), Bytes(serialLength > 0 ? serialLength : 1, 0xB2), Bytes(12, 0xC3)};
    DetailOutputs expected = before;
    const TAVIXError expectedStatus = expectedDetails(event, expected, nulls, serialLength);

    DetailOutputs actual = before;
    int32_t* values[3];
    for (unsigned k = 0; k < 3; ++k) {
        values[k] = (nulls & (4u << k)) != 0 ? nullptr : new int32_t;
        if (values[k] != nullptr) std::memcpy(values[k], &before.values[4 * k], 4);
    }
    uint8_t* probe = (nulls & 1) != 0 ? nullptr : new uint8_t(before.probe[0]);
    char* serial = (nulls & 2) != 0 ? nullptr : new char[actual.serial.size()];
    if (serial != nullptr) std::memcpy(serial, before.serial.data(), before.serial.size());

    FUZZ_REQUIRE(Link::getEventProbeDetails(event, probe, serial, serialLength, values[0], values[1], values[2]) ==
                 expectedStatus);
    if (probe != nullptr) actual.probe[0] = *probe;
    if (serial != nullptr) std::memcpy(actual.serial.data(), serial, actual.serial.size());
    for (unsigned k = 0; k < 3; ++k) {
        if (values[k] != nullptr) std::memcpy(&actual.values[4 * k], values[k], 4);
    }
    FUZZ_REQUIRE(actual.probe == expected.probe);
    FUZZ_REQUIRE(actual.serial == expected.serial);
    FUZZ_REQUIRE(actual.values == expected.values);

    delete probe;
    delete[] serial;
    for (int32_t* value : values) delete value;
    return 0;
}

// Fuzz target: the simulated instrument's state text (Firmware::loadState),
// what the simulator reads back from its state file between processes. The
// file is the user's, but it is still text from outside the process: every
// offset and count in it is checked against the model's sizes, so no input
// may reach memory outside the model (AddressSanitizer and
// UndefinedBehaviorSanitizer watch the run).
//
// Input: the text of one instrument's section of the state file. Whatever
// the input restores, the model's own text of it loads into a fresh
// instrument, which then saves the same text again: what one process saves,
// the next one restores as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "Firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tavixsim::Firmware restored("TVX00001");
    restored.loadState(text);
    const std::string saved = restored.saveState();

    tavixsim::Firmware again("TVX00001");
    FUZZ_REQUIRE(again.loadState(saved));
    FUZZ_REQUIRE(again.saveState() == saved);
    return 0;
}

// Firmware's interface over the instrument model (Model.h).
#include "Firmware.h"

#include "Model.h"

namespace tavixsim {

// Holds the model by value, so it is built and destroyed with this struct. Defining the struct
// here rather than in Firmware.h means users of that header need not include Model.h.
struct Firmware::State {
    explicit State(const std::string& serial) : model(serial) {}
    fw::Model model;
};

Firmware::Firmware(const std::string& serial) : state(new State(serial)) {}

// Must stay in this file: delete needs the complete State to run the model's destructor. Copying
// is deleted in the header, so no two objects free the same state.
Firmware::~Firmware() { delete state; }

void Firmware::handleRequest(const Packet& request, uint64_t nowUs, std::vector<Packet>& answers,
                             std::vector<Packet>& events) {
    state->model.handleRequest(request, nowUs, answers, events);
}

uint64_t Firmware::poll(uint64_t nowUs, std::vector<Packet>& events) { return state->model.poll(nowUs, events); }

void Firmware::setVersionText(int index, const std::string& text) { state->model.setVersionText(index, text); }

int Firmware::mode() const { return state->model.mode() == fw::Mode::bootloader ? 1 : 0; }

void Firmware::setMode(int mode) {
    // Any other number leaves the mode as it was: setMode(2) does nothing and reports nothing.
    if (mode == 0 || mode == 1) state->model.setMode(mode == 1 ? fw::Mode::bootloader : fw::Mode::application);
}

void Firmware::setStreamRate(uint32_t perSecond) { state->model.setStreamRate(perSecond); }

void Firmware::setDerivedAnswers(bool on) { state->model.setDerivedAnswers(on); }
void Firmware::setSilentBootloader(bool on) { state->model.setSilentBootloader(on); }

void Firmware::setProbeCount(int count) { state->model.setProbeCount(count); }

void Firmware::setPluginSerials(const std::string& serials) { state->model.setPluginSerials(serials); }

void Firmware::setControllerSerial(const std::string& serial) { state->model.setControllerSerial(serial); }

void Firmware::setBootloaderVersion(int major, int minor) { state->model.setBootloaderVersion(major, minor); }

void Firmware::setUpdatedFirmwareText(const std::string& text) { state->model.setUpdatedFirmwareText(text); }

void Firmware::makeMeasurements(int count, uint64_t nowUs, std::vector<Packet>& events) {
    state->model.makeMeasurements(count, nowUs, events);
}

// Hands out a reference, not a copy, so callers must not use it after this object is destroyed.
const std::vector<uint8_t>& Firmware::flash() const { return state->model.flash(); }

// The const covers the pointer, not the model behind it, so the compiler would not stop a change
// to the model here.
std::string Firmware::saveState() const { return state->model.saveState(); }

bool Firmware::loadState(const std::string& text) { return state->model.loadState(text); }

} // namespace tavixsim

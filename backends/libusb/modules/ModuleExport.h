// How a module of the backend exports a system procedure, and keeps itself
// loaded from its first call on (see tavixusb::pinModule).
#pragma once

#include <mutex>

#include "Procedures.h"

#define TAVIXUSB_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void pinThisModule() {
    static std::once_flag pinned;
    std::call_once(pinned, [] { tavixusb::pinModule(reinterpret_cast<const void*>(&pinThisModule)); });
}

} // namespace

// What the instrument command families (Calibrator, Calibration, Settings,
// SystemInfo) share beyond the exchange itself.
#pragma once

#include "link/TAVIXLink.h"

namespace TAVIXSystem {
namespace commands {

const int PACKET_SIZE = 64;

// The firmware that introduced the newer commands; older instruments refuse
// them, so the library refuses them first (-36, nothing sent).
const TAVIXFirmwareVersion FIRMWARE_0_1 = {0, 1, 0};

// One data query: the exchange of a caller-built request, then the checks
// every data reply gets (sync byte, status packet, echoed command). Further
// echo checks and the decoding are the caller's.
inline TAVIXError runDataQuery(TAVIXLink& link, const unsigned char* request, unsigned char* response) {
    TAVIXError status = link.executeSinglePacketRequest(request, response);
    if (status != TAVIX_OK) return status;
    return link.checkDataResponse(response, request[1]);
}

} // namespace commands
} // namespace TAVIXSystem

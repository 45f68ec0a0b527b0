// What the instrument command families (Calibrator, Calibration, Settings,
// SystemInfo) share beyond the exchange itself.
#pragma once

#include "link/Protocol.h"
#include "link/TAVIXLink.h"

namespace TAVIXSystem {
namespace commands {

// The protocol description's command identifiers, sub-commands and reply
// fields (TAVIXProtocol.h), by command name.
namespace cmd = tavixprotocol::command;
namespace sub = tavixprotocol::sub;
namespace reply = tavixprotocol::reply;
namespace request = tavixprotocol::request;

// The firmware that introduced the newer commands; older instruments refuse
// them, so the library refuses them first (-36, nothing sent).
const TAVIXFirmwareVersion firmware01 = {0, 1, 0};

// The firmware gate of the commands firmware 0.1 introduced: `command` runs
// only on an instrument whose version passes it (or is not known); an older
// one gets -36 and nothing is sent.
template <typename Command> TAVIXError gated(TAVIXLink& link, Command command) {
    TAVIXError gate = link.isValidFunction(firmware01);
    return gate != TAVIX_OK ? gate : command();
}

// One data query: the exchange of a caller-built request, then the checks
// every data reply gets (sync byte, status packet, echoed command). Further
// echo checks and the decoding are the caller's. A reply shorter than a
// packet does not hold the fields the caller decodes: -32.
inline TAVIXError runDataQuery(TAVIXLink& link, const unsigned char* request, unsigned char* response) {
    int received = 0;
    TAVIXError status = link.executeSinglePacketRequest(request, response, &received);
    if (status != TAVIX_OK) return status;
    return link.checkDataResponse(response, received, request[1]);
}

} // namespace commands
} // namespace TAVIXSystem

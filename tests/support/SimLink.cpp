#include "SimLink.h"

namespace tavixtest {

SimLink::SimLink(const SimLinkOptions& options) : instrument(options), sim(instrument.id) {
    tavix_open(&handle);
    tavix_select_serial(handle, const_cast<char*>(options.serial.c_str()));
    if (options.connect) {
        connectStatus = tavix_connect(handle);
        tavix_set_read_timeout(handle, options.readTimeoutMs);
    }
    instrument.clearLog();
}

SimLink::~SimLink() {
    if (handle != nullptr) tavix_close(&handle);
}

} // namespace tavixtest

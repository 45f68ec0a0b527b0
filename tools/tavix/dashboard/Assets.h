// The page's files, built into the tool (dashboard/web/, embedded at build
// time by embed-assets.cmake), so the dashboard works without any network.
#pragma once

#include <cstddef>
#include <string>

namespace tavix {
namespace dashboard {

struct Asset {
    const char* path;        // as requested, e.g. "/app.js"
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// The asset at this path, or null.
const Asset* findAsset(const std::string& path);

} // namespace dashboard
} // namespace tavix

#pragma once

// The console's pages, scripts and styles built into the binary.

#include <cstddef>
#include <string_view>

namespace console {

// The console's pages, scripts and styles, built into the binary from
// server/console/pages by EmbedFiles.cmake: nothing is read from disk or
// fetched from elsewhere at run time.
struct ConsoleAsset {
    std::string_view name;  // "index.html", "app.js"
    const unsigned char* data;
    size_t size;
};

// nullptr when there is no such file.
const ConsoleAsset* FindConsoleAsset(std::string_view name);

// By the name's extension; "application/octet-stream" for others.
std::string_view ConsoleAssetType(std::string_view name);

}  // namespace console

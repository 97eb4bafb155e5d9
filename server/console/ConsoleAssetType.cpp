/*
 * Maps a file name to the Content-Type it is served with, by comparing its ending with a few known
 * extensions, case-sensitively.
 */
#include "ConsoleAssets.h"

namespace console {

namespace {

bool EndsWith(std::string_view text, std::string_view end)
{
    // The size check comes first because the unsigned subtraction would wrap for a shorter text.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string_view ConsoleAssetType(std::string_view name)
{
    if (EndsWith(name, ".html")) {
        return "text/html; charset=utf-8";
    }
    if (EndsWith(name, ".js")) {
        return "text/javascript; charset=utf-8";
    }
    if (EndsWith(name, ".css")) {
        return "text/css; charset=utf-8";
    }
    if (EndsWith(name, ".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

}  // namespace console

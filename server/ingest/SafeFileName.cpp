/*
 * Builds file names from untrusted text, byte by byte, and numbers those already taken.
 */
#include "SafeFileName.h"

namespace ingest {

namespace {

bool IsSafeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
}

constexpr std::string_view kFallbackName = "unnamed";

}  // namespace

std::string SafeFileName(std::string_view name)
{
    // Both kinds of slash count, so "C:\logs\a.txt" gives "a.txt".
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }

    std::string safe;
    safe.reserve(name.size() < kMaxSafeNameLength ? name.size() : kMaxSafeNameLength);
    for (const char c : name) {
        if (safe.size() == kMaxSafeNameLength) {
            break;
        }
        const char mapped = IsSafeChar(c) ? c : '_';
        // Compared with what was kept so far: "..a..b" becomes "a.b".
        if (mapped == '.' && (safe.empty() || safe.back() == '.')) {
            continue;
        }
        safe.push_back(mapped);
    }
    return safe.empty() ? std::string(kFallbackName) : safe;
}

std::string NumberedFileName(const std::string& safeName, unsigned n)
{
    if (n == 0) {
        return safeName;
    }
    const std::string suffix = "-" + std::to_string(n);
    // The base is cut, never the number: 120 bytes with n = 12 keep 117 and gain "-12".
    std::string base = safeName.substr(0, kMaxSafeNameLength - suffix.size());
    return base + suffix;
}

}  // namespace ingest

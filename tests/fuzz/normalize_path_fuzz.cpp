/*
 * Compares NormalizePath with a simple stack-based version of the same rules, then normalises the
 * result again and expects no change.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "zubUtil/ToolUtil.h"

namespace {

// The documented rules, written the plain way: split, walk with a stack, join.
std::string ReferenceNormalize(std::string_view path)
{
    // Empty stays empty, unlike a path that cancels out: "a/.." gives ".".
    if (path.empty()) {
        return {};
    }
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> kept;
    size_t start = 0;
    // The <= lets the empty segment after a final slash through; start then passes size() and the
    // loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment != "..") {
            // A kept ".." cannot be cancelled, so "../.." stays whole, while "a/../b" becomes "b".
            kept.push_back(segment);
        } else if (!kept.empty() && kept.back() != "..") {
            // For an absolute path with nothing left to remove, ".." is dropped: "/../a" gives
            // "/a".
            kept.pop_back();
        } else if (!absolute) {
            kept.push_back(segment);
        }
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += kept[i];
    }
    return result.empty() ? "." : result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string path = input;
    zub::CToolUtil::NormalizePath(path);
    FuzzCheck(path == ReferenceNormalize(input), "follows the documented rules");

    std::string again = path;
    zub::CToolUtil::NormalizePath(again);
    FuzzCheck(again == path, "normalising is idempotent");
    return 0;
}

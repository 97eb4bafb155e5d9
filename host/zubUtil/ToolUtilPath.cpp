#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zubUtil/ToolUtil.h"

namespace zub {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { ::free(p); }
};

}  // namespace

std::string CToolUtil::GetAbsolutePath(const std::string& path)
{
    try {
        if (!path.empty() && path.front() == '/') {
            return path;
        }
        // getcwd allocates a buffer of the length the path needs.
        const std::unique_ptr<char, FreeDeleter> cwd(::getcwd(nullptr, 0));
        if (!cwd) {
            // A relative path stays relative rather than becoming another
            // location; callers that compare paths still compare like with like.
            return path;
        }
        std::string absolute(cwd.get());
        if (path.empty()) {
            return absolute;
        }
        if (absolute.back() != '/') {
            absolute += '/';
        }
        absolute += path;
        return absolute;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

void CToolUtil::NormalizePath(std::string& path)
{
    if (path.empty()) {
        return;
    }
    try {
        const bool absolute = path.front() == '/';
        std::vector<std::string_view> segments;
        const std::string_view text(path);
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const std::string_view segment = text.substr(start, end - start);
            start = end + 1;
            if (segment.empty() || segment == ".") {
                continue;
            }
            if (segment == "..") {
                if (!segments.empty() && segments.back() != "..") {
                    segments.pop_back();
                    continue;
                }
                // Nothing lies above the root; a relative path keeps the
                // levels it climbs.
                if (absolute) {
                    continue;
                }
            }
            segments.push_back(segment);
        }
        std::string result = absolute ? "/" : "";
        for (size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) {
                result += '/';
            }
            result += segments[i];
        }
        if (result.empty()) {
            result = ".";
        }
        path.swap(result);
    } catch (const std::bad_alloc&) {
        // The path stays as it was.
    }
}

uint32_t CToolUtil::GetLastErrorCode()
{
    return static_cast<uint32_t>(errno);
}

}  // namespace zub

#include "zubUtil/ToolUtil.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace zub {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
// Far beyond PATH_MAX; a link text longer than this is not a usable path.
constexpr size_t kMaxLinkText = 64 * 1024;

// The running program's path; empty when /proc cannot tell it.
std::string ReadProgramPathNow()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<size_t>(length) < path.size()) {
            path.resize(static_cast<size_t>(length));
            break;
        }
        if (path.size() >= kMaxLinkText) {
            return {};
        }
        path.resize(path.size() * 2);
    }
    // The kernel marks a program whose file was removed or replaced; the suffix
    // is no part of the name, unless a file of that very name exists.
    const std::string_view view(path);
    if (view.size() > kDeletedSuffix.size() &&
        view.substr(view.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            path.resize(path.size() - kDeletedSuffix.size());
        }
    }
    return path;
}

// A process runs one program file from exec to exit: read once, on first use.
// Without a lock, so that a child forked while another thread reads it finds
// nothing held: threads that race to the first read each read it, and the
// first to publish its copy wins. A failed read is tried again next time.
std::string ReadProgramPath()
{
    // Never destroyed: a report may be sent from a static destructor.
    static std::atomic<const std::string*> known{nullptr};
    const std::string* published = known.load(std::memory_order_acquire);
    if (published != nullptr) {
        return *published;
    }
    std::string path = ReadProgramPathNow();
    if (path.empty()) {
        return path;
    }
    const std::string* mine = new std::string(std::move(path));
    if (known.compare_exchange_strong(published, mine, std::memory_order_acq_rel)) {
        return *mine;
    }
    delete mine;
    return *published;
}

// Without trailing separators, but "/" stays "/".
std::string WithoutTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

std::string CToolUtil::GetApplicationDirPath()
{
    try {
        const char* overridden = getenv("VEXIL_APP_DIR");
        if (overridden != nullptr && *overridden != '\0') {
            return WithoutTrailingSeparators(overridden);
        }
        const std::string program = ReadProgramPath();
        const size_t slash = program.rfind('/');
        if (slash == std::string::npos) {
            return {};
        }
        return slash == 0 ? std::string("/") : program.substr(0, slash);
    } catch (...) {
        return {};
    }
}

std::string CToolUtil::GetApplicationFileName()
{
    try {
        const std::string program = ReadProgramPath();
        const size_t slash = program.rfind('/');
        return slash == std::string::npos ? program : program.substr(slash + 1);
    } catch (...) {
        return {};
    }
}

}  // namespace zub

/*
 * Builds a one-line host description from uname, os-release, the online CPU count and the total
 * memory. Only uname is required: the helpers return an empty string for what they cannot find,
 * and ReadSysInfo then leaves out that part with its separator. The line is assembled locally and
 * swapped into info last.
 */
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string_view>

#include "SettingsFile.h"
#include "vexilCommon/HostInfo.h"

namespace host_info {
namespace {

// A value of os-release, which follows shell quoting: "..." with backslash
// escapes, '...' literal, or a bare word.
std::string Unquote(std::string_view value)
{
    // The size check keeps a lone quote from serving as both opening and closing mark.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return std::string(value);
    }
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        // The backslash is dropped and the next character kept, so \$ becomes $; a backslash at
        // the very end stays.
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        text.push_back(value[i]);
    }
    return text;
}

// The distribution's name for people, e.g. "Debian GNU/Linux 12 (bookworm)".
std::string DistributionName()
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        settings::Values values;
        if (!settings::Load(path, values)) {
            continue;
        }
        const auto found = values.find("PRETTY_NAME");
        // A file that loads but lacks the name ends the search; the second path is tried only when
        // loading fails.
        if (found == values.end()) {
            return {};
        }
        std::string name = Unquote(found->second);
        // One line of text, whatever the file holds.
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = ' ';
            }
        }
        return name;
    }
    return {};
}

std::string MemorySize()
{
    struct sysinfo memory;
    if (sysinfo(&memory) != 0 || memory.totalram == 0) {
        return {};
    }
    // totalram counts units of mem_unit bytes. Both become double before multiplying, so the
    // product cannot wrap; 4194304 units of 4096 bytes give 16.0 GiB.
    const double gib = static_cast<double>(memory.totalram) * static_cast<double>(memory.mem_unit) /
                       (1024.0 * 1024.0 * 1024.0);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GiB memory", gib);
    return text;
}

}  // namespace

bool ReadSysInfo(std::string& info)
{
    utsname host;
    if (uname(&host) != 0) {
        return false;
    }
    try {
        std::string line = std::string(host.sysname) + " " + host.release + " " + host.machine;
        const std::string distribution = DistributionName();
        if (!distribution.empty()) {
            line += "; " + distribution;
        }
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        if (cpus > 0) {
            line += "; " + std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs");
        }
        const std::string memory = MemorySize();
        if (!memory.empty()) {
            line += "; " + memory;
        }
        info.swap(line);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace host_info

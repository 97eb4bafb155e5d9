#include "vexilCommon/Monitor.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "vexilCommon/FileText.h"
#include "vexilCommon/SingletonStorage.h"

template class CSingleton<CMonitor>;

// The monitor keeps nothing between calls: each call reads the process anew.
struct CMonitor::Impl {};

namespace {

constexpr const char* kTaskDirectory = "/proc/self/task";

struct CloseDirectory {
    void operator()(DIR* directory) const { closedir(directory); }
};

bool ListThreadIds(std::vector<long>& ids)
{
    const std::unique_ptr<DIR, CloseDirectory> directory(opendir(kTaskDirectory));
    if (!directory) {
        return false;
    }
    while (const dirent* entry = readdir(directory.get())) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0) {
            ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

// Name and state of one thread; false when it ended since it was listed.
bool ReadThread(long id, std::string& name, char& state)
{
    const std::string directory = std::string(kTaskDirectory) + "/" + std::to_string(id);
    std::string stat;
    if (!host_info::ReadSmallFile(directory + "/comm", 256, name) ||
        !host_info::ReadSmallFile(directory + "/stat", 4096, stat)) {
        return false;
    }
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    // A thread may name itself anything; keep the text one line per thread.
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    state = stat[close + 2];
    return true;
}

}  // namespace

CMonitor::CMonitor() = default;

CMonitor::~CMonitor() = default;

bool CMonitor::GetThreadsInfo(std::string& text, uint32_t* count)
{
    try {
        std::vector<long> ids;
        if (!ListThreadIds(ids)) {
            return false;
        }
        std::string lines;
        uint32_t listed = 0;
        for (const long id : ids) {
            std::string name;
            char state = '?';
            if (!ReadThread(id, name, state)) {
                continue;
            }
            lines += "tid=" + std::to_string(id) + " name=" + name + " state=" + state + "\n";
            ++listed;
        }
        text.swap(lines);
        if (count != nullptr) {
            *count = listed;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

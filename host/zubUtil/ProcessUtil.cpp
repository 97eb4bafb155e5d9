#include "zubUtil/ProcessUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "zubUtil/ToolUtil.h"

namespace zub {
namespace {

// The kernel's name of the process (at most 15 bytes); empty when unreadable.
std::string ReadCommandName()
{
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buffer[64];
    ssize_t length;
    do {
        length = read(fd, buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0) {
        return {};
    }
    std::string name(buffer, static_cast<size_t>(length));
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

class CProcessUtil final : public IProcessUtil {
public:
    // The name the kernel and ps show (which honours a rename by the
    // process), else the program's file name.
    std::string GetProcessName() override
    {
        try {
            std::string name = ReadCommandName();
            return name.empty() ? CToolUtil::GetApplicationFileName() : name;
        } catch (...) {
            return {};
        }
    }

    int32_t GetCurrentPid() override { return static_cast<int32_t>(getpid()); }
};

}  // namespace

IProcessUtil* GetProcessUtil()
{
    // Stateless and trivially destructible: valid for the whole life of the
    // process, static destructors included.
    static CProcessUtil instance;
    return &instance;
}

}  // namespace zub

// CFileUtil::WriteNewFile of the fake host: the stand-in's, or a write in
// place as another host may make it.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "FakeHost.h"
#include "internal/ReplaceFile.h"
#include "internal/ScopedFd.h"
#include "zubUtil/FileUtil.h"

namespace zub {
namespace {

bool WriteInPlace(const std::string& path, const std::string& text, bool sync)
{
    // O_NONBLOCK only so that a library that lets it reach a FIFO fails its
    // test (ENXIO) instead of hanging it, as a host's blocking open would.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid()) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return (!sync || ::fsync(fd.get()) == 0) && fd.closeChecked();
}

}  // namespace

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& text, bool sync)
{
    if (Fake().writeNewFileInPlace) {
        return WriteInPlace(path, text, sync);
    }
    return ReplaceFileContent(path, text, sync);
}

}  // namespace zub

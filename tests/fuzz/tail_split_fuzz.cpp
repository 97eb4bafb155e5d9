#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "ReportError.h"

namespace {

// One file for the whole run, rewritten for every input.
class TailFile {
public:
    TailFile()
    {
        const char* base = getenv("TMPDIR");
        m_path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                 "/vexil-tail-fuzz-XXXXXX";
        m_fd = mkstemp(&m_path[0]);
        FuzzCheck(m_fd >= 0, "a temporary file can be made");
    }
    ~TailFile()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    TailFile(const TailFile&) = delete;
    TailFile& operator=(const TailFile&) = delete;

    const std::string& Write(const std::string& content)
    {
        int result = 0;
        do {
            result = ::ftruncate(m_fd, 0);
        } while (result != 0 && errno == EINTR);
        ssize_t written = 0;
        do {
            written = ::pwrite(m_fd, content.data(), content.size(), 0);
        } while (written < 0 && errno == EINTR);
        if (result != 0 || written != static_cast<ssize_t>(content.size())) {
            std::fprintf(stderr, "writing %s: %s\n", m_path.c_str(), std::strerror(errno));
            FuzzCheck(false, "the input is written");
        }
        return m_path;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

constexpr long kEdges[] = {LONG_MIN, -1, 0, 1, INT32_MAX, 2147483648L, 4294967297L, LONG_MAX};

// What the tail read promises: the last n bytes, less everything up to and
// including their first line break; nothing when n is not a size the file
// can give.
std::string ExpectedTail(const std::string& content, long n)
{
    if (n < 1 || n > INT32_MAX || static_cast<unsigned long>(n) > content.size()) {
        return {};
    }
    std::string tail = content.substr(content.size() - static_cast<size_t>(n));
    const size_t newline = tail.find('\n');
    return newline == std::string::npos ? tail : tail.substr(newline + 1);
}

}  // namespace

// Input: one byte choosing n (an edge value, or the next two bytes less 8),
// then the file's content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    static TailFile file;
    long n = 0;
    if ((data[0] & 0x80) != 0) {
        n = kEdges[data[0] % (sizeof kEdges / sizeof kEdges[0])];
    } else {
        n = static_cast<long>(data[1] | (data[2] << 8)) - 8;
    }
    const std::string content(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::string& path = file.Write(content);
    FuzzCheck(CReportError::ReadFileFromTail(path, n) == ExpectedTail(content, n),
              "the tail is the last n bytes after their first line break");
    return 0;
}

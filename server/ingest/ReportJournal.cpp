/*
 * Appends lines to a file so that it holds whole lines only. Open cuts off an unfinished last line
 * and sets m_size to what remains; Append moves m_size on only after a line is written and, if
 * asked for, synced. On a failure Append cuts the file back to m_size. The mutex guards the
 * descriptor and m_size together.
 */
#include "ReportJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ingest {

namespace {

// The length of the file up to and including its last line break.
bool WholeLinesLength(int fd, uint64_t size, uint64_t& length)
{
    // Searches backwards in blocks, so a long journal costs little when its last break is near the
    // end. For 5000 bytes it reads 904 to 5000 first, then 0 to 904.
    char buffer[4096];
    uint64_t end = size;
    while (end > 0) {
        const uint64_t start = end > sizeof buffer ? end - sizeof buffer : 0;
        const size_t count = static_cast<size_t>(end - start);
        const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(start));
        if (got != static_cast<ssize_t>(count)) {
            return false;
        }
        for (size_t i = count; i > 0; --i) {
            if (buffer[i - 1] == '\n') {
                length = start + i;
                return true;
            }
        }
        end = start;
    }
    // No line break at all: the whole file is one fragment, or it is empty.
    length = 0;
    return true;
}

}  // namespace

ReportJournal::~ReportJournal()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool ReportJournal::Open(const std::string& path, std::string& error, uint64_t* repaired)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + ::strerror(errno);
        return false;
    }
    struct stat info;
    uint64_t whole = 0;
    if (::fstat(fd, &info) != 0 ||
        !WholeLinesLength(fd, static_cast<uint64_t>(info.st_size), whole)) {
        error = "cannot read " + path + ": " + ::strerror(errno);
        ::close(fd);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // With 100 bytes and the last break as the 80th, whole is 80 and repaired becomes 20.
    if (whole < size) {
        if (::ftruncate(fd, static_cast<off_t>(whole)) != 0 || ::fdatasync(fd) != 0) {
            error = "cannot repair " + path + ": " + ::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    if (repaired != nullptr) {
        *repaired = size - whole;
    }
    // Taken only now, as the new descriptor is still private; a failed Open leaves a journal
    // opened earlier in use.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
    m_size = whole;
    m_path = path;
    return true;
}

bool ReportJournal::Append(const std::string& jsonLine, std::string& error, int* errorNumber)
{
    const std::string line = jsonLine + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto fail = [&](const char* what) {
        // Saved first, because ftruncate below can overwrite errno.
        const int number = errno;
        error = std::string(what) + " " + m_path + ": " + ::strerror(number);
        if (errorNumber != nullptr) {
            *errorNumber = number;
        }
        // Back to the last whole line: what follows must not join a fragment.
        if (::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
            error += " (and it cannot be cut back)";
        }
        return false;
    };
    if (m_fd < 0) {
        error = "the journal is not open";
        return false;
    }
    size_t done = 0;
    // One write may take only part of the line; the loop goes on from there, and retries when a
    // signal interrupted it.
    while (done < line.size()) {
        const ssize_t wrote = ::write(m_fd, line.data() + done, line.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot append to");
        }
        done += static_cast<size_t>(wrote);
    }
    if (m_syncEachLine && ::fdatasync(m_fd) != 0) {
        // The line is in the file by now but is cut off again, so a report answered as failed
        // leaves no line.
        return fail("cannot sync");
    }
    m_size += line.size();
    return true;
}

uint64_t ReportJournal::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_size;
}

}  // namespace ingest

/*
 * Appends each report to a file descriptor and then echoes a readable line to an optional stream.
 * Open must succeed before Append can write, and both take the mutex before touching the shared
 * descriptor and stream.
 */
#include "ReportJournal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

ReportJournal::~ReportJournal()
{
    // Only the descriptor is closed; the human stream stays open for whoever passed it in.
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool ReportJournal::Open(const std::string& path, std::FILE* humanOut, std::string& error)
{
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Failing before any member changes leaves an already open journal in use.
    if (fd < 0) {
        error = "cannot open " + path + ": " + ::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
    m_humanOut = humanOut;
    m_path = path;
    return true;
}

bool ReportJournal::Append(const std::string& jsonLine, const std::string& humanLine,
                           std::string& error)
{
    const std::string line = jsonLine + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) {
        error = "the journal is not open";
        return false;
    }
    // One write per line: with O_APPEND the line lands whole at the end.
    size_t done = 0;
    // A write may take fewer bytes than asked: if 60 of 100 go out, the next pass sends the
    // remaining 40.
    while (done < line.size()) {
        const ssize_t wrote = ::write(m_fd, line.data() + done, line.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot append to " + m_path + ": " + ::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    // Reached only once the whole JSON line is written, so a failed append prints no human line.
    if (m_humanOut != nullptr) {
        std::fprintf(m_humanOut, "%s\n", humanLine.c_str());
        std::fflush(m_humanOut);
    }
    return true;
}

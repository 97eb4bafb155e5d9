/*
 * Creates files in one directory, held open as a descriptor that the creating and removing calls
 * work relative to. Save writes a whole file and returns without syncing it, while SaveDurably
 * drives a Writer through Create, Write and Commit. Until Commit succeeds, the Writer owns its
 * file and removes it when discarded or destroyed. It keeps a plain pointer to its FileStore,
 * which must therefore outlive it.
 */
#include "FileStore.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SafeFileName.h"
#include "WriteAll.h"

namespace ingest {

namespace {

std::string ErrnoText(const std::string& what)
{
    return what + ": " + ::strerror(errno);
}

}  // namespace

FileStore::~FileStore()
{
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
}

bool FileStore::Open(const std::string& directory, std::string& error)
{
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = ErrnoText("cannot create " + directory);
        return false;
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText("cannot open the directory " + directory);
        return false;
    }
    // The former descriptor is closed only once the new one is open, so a failed Open leaves the
    // earlier directory in use.
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
    m_dirFd = fd;
    m_directory = directory;
    return true;
}

bool FileStore::Save(const std::string& name, const std::string& content, std::string& path,
                     std::string& error)
{
    if (m_dirFd < 0) {
        error = "the file directory is not open";
        return false;
    }
    const std::string safe = SafeFileName(name);
    // O_EXCL makes testing for a name and taking it one step, so two savers cannot get the same
    // file; a taken name just moves on to the next number.
    for (unsigned n = 0; n < kMaxNameRepeats; ++n) {
        const std::string candidate = NumberedFileName(safe, n);
        const int fd = ::openat(m_dirFd, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = ErrnoText("cannot create " + candidate);
            return false;
        }
        const bool written = store::WriteAll(fd, content);
        // Some write errors are reported only by close, so its result counts as well.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            error = ErrnoText("cannot write " + candidate);
            ::unlinkat(m_dirFd, candidate.c_str(), 0);
            return false;
        }
        path = m_directory + "/" + candidate;
        return true;
    }
    error = "too many files named " + safe;
    return false;
}

bool FileStore::SaveDurably(const std::string& name, const std::string& content, std::string& path,
                            std::string& error, int* errorNumber)
{
    Writer writer;
    // On each early return the local writer's destructor removes whatever file was created.
    if (!Create(name, writer, error, errorNumber)) {
        return false;
    }
    if (!writer.Write(content.data(), content.size())) {
        error = writer.failure(errorNumber);
        return false;
    }
    return writer.Commit(path, error, errorNumber);
}

bool FileStore::Create(const std::string& name, Writer& writer, std::string& error,
                       int* errorNumber)
{
    // A writer being reused first gives up the uncommitted file it still holds.
    writer.Discard();
    if (m_dirFd < 0) {
        error = "the file directory is not open";
        return false;
    }
    const auto fail = [&](const std::string& what) {
        // Copied first, since building the message may change errno.
        const int number = errno;
        error = what + ": " + ::strerror(number);
        if (errorNumber != nullptr) {
            *errorNumber = number;
        }
        return false;
    };
    constexpr unsigned kTries = 8;
    for (unsigned attempt = 0; attempt < kTries; ++attempt) {
        // The first try takes the name as given; the up to seven that follow draw from the counter
        // shared by all writers of this store, so concurrent calls get different numbers.
        const std::string candidate =
            attempt == 0 ? name : NumberedFileName(name, 1 + m_suffix.fetch_add(1));
        const int fd = ::openat(m_dirFd, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return fail("cannot create " + candidate);
        }
        writer.m_files = this;
        writer.m_fd = fd;
        writer.m_name = candidate;
        return true;
    }
    // Set again so that fail reports the taken name, whatever the calls since the last openat left
    // in errno.
    errno = EEXIST;
    return fail("cannot find a free name for " + name);
}

FileStore::Writer::~Writer()
{
    Discard();
}

// Closes and unlinks an uncommitted file, and does nothing harmful when repeated. A non-empty
// m_name is what marks the file as still to be removed. Clearing m_errno also forgets an earlier
// failure, so its text must be fetched before.
void FileStore::Writer::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_files != nullptr && !m_name.empty()) {
        ::unlinkat(m_files->m_dirFd, m_name.c_str(), 0);
    }
    m_name.clear();
    m_errno = 0;
}

bool FileStore::Writer::Write(const char* data, size_t size)
{
    // The first error sticks: later writes fail with the same number, so a file with a gap can't
    // be committed. A writer without an open file gets EBADF.
    if (m_fd < 0 || m_errno != 0) {
        m_errno = m_errno != 0 ? m_errno : EBADF;
        return false;
    }
    if (!store::WriteAll(m_fd, std::string_view(data, size))) {
        m_errno = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

std::string FileStore::Writer::failure(int* errorNumber) const
{
    if (errorNumber != nullptr) {
        *errorNumber = m_errno;
    }
    return "cannot write " + m_name + ": " + ::strerror(m_errno);
}

bool FileStore::Writer::Commit(std::string& path, std::string& error, int* errorNumber)
{
    if (m_fd < 0 || m_errno != 0) {
        m_errno = m_errno != 0 ? m_errno : EBADF;
        // The message is built before Discard, which clears the name and number it uses.
        error = failure(errorNumber);
        Discard();
        return false;
    }
    // The data is synced before the directory, so that the entry made durable does not lead to
    // contents still unwritten.
    const bool synced = ::fdatasync(m_fd) == 0;
    const int number = errno;
    const bool closed = ::close(m_fd) == 0;
    // Marks the descriptor as gone, whatever close returned, so that Discard does not close it a
    // second time.
    m_fd = -1;
    if (!synced || !closed || ::fsync(m_files->m_dirFd) != 0) {
        m_errno = synced && closed ? errno : number;
        error = failure(errorNumber);
        Discard();
        return false;
    }
    path = m_files->m_directory + "/" + m_name;
    // From here the file stays: without a name, Discard has nothing to unlink.
    m_name.clear();
    return true;
}

void FileStore::Remove(const std::string& path)
{
    // Only the last path component is used, so /a/b/c.txt removes c.txt from the open directory,
    // whatever directory the path names.
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (m_dirFd >= 0) {
        ::unlinkat(m_dirFd, name.c_str(), 0);
    }
}

}  // namespace ingest

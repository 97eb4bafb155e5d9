/*
 * Turns a source path recorded in a dump into an open descriptor beneath one of the operator's
 * directories. OpenSource gets the path's suffixes from SourceCandidates, longest first, and tries
 * them with OpenBeneath, which walks down one component at a time so that each step starts from a
 * directory already held open. The descriptor returned is the caller's to close; those opened on
 * the way belong to a Descriptor.
 */
#include "SourceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ReaderFiles.h"

namespace analysis {

namespace {

// Deeper than any real source tree; a path of thousands of components is
// not walked.
constexpr size_t kMaxComponents = 32;
constexpr size_t kMaxPathBytes = 4096;

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // The old directory must stay open until the next one has been opened relative to it, so the
    // caller opens first and resets after.
    void reset(int fd)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

}  // namespace

std::vector<std::vector<std::string>> SourceCandidates(const std::string& path)
{
    // A NUL is refused because c_str() would end there, and the name opened would differ from the
    // name checked.
    if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) {
        return {};
    }
    std::vector<std::string> components;
    size_t start = 0;
    // With "<=", a path ending in "/" gives one last empty part, which is skipped before the loop
    // ends.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string part = path.substr(start, end - start);
        // "a//b" and "./a" say the same as "a/b"; "a/../b" as "b" (the
        // compiler's "build/../src"); a ".." past the start, relative to a
        // directory unknown here, is left out: nothing climbs out of DIR.
        if (part == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            components.push_back(part);
        }
        // Checked at each step, so a path that goes too deep is refused even if later ".." parts
        // would shorten it.
        if (components.size() > kMaxComponents) {
            return {};
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    if (components.empty() || path.back() == '/') {
        return {};
    }
    std::vector<std::vector<std::string>> candidates;
    for (size_t skip = 0; skip < components.size(); ++skip) {
        candidates.emplace_back(components.begin() + static_cast<std::ptrdiff_t>(skip),
                                components.end());
    }
    return candidates;
}

int OpenBeneath(const std::string& directory, const std::vector<std::string>& components,
                std::string& why)
{
    if (components.empty()) {
        why = "no file named";
        return -1;
    }
    // No O_NOFOLLOW here: the operator's own directory may be a symbolic link. O_PATH needs no
    // read permission on it.
    Descriptor current(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        why = std::strerror(errno);
        return -1;
    }
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (!IsPlainFileName(components[i])) {
            why = "not a plain name";
            return -1;
        }
        const int next = ::openat(current.get(), components[i].c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            why = std::strerror(errno);
            return -1;
        }
        current.reset(next);
    }
    const std::string& name = components.back();
    if (!IsPlainFileName(name)) {
        why = "not a plain name";
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The type is checked
    // afterwards on the descriptor itself, so a file swapped in between cannot pass.
    const int fd = ::openat(current.get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        why = "not a regular file";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

int OpenSource(const std::vector<std::string>& directories, const std::string& path)
{
    const std::vector<std::vector<std::string>> candidates = SourceCandidates(path);
    // Candidates are the outer loop, so a longer match in a later directory wins over a shorter
    // one in an earlier: "src/main.c" in the second comes before "main.c" in the first.
    for (const std::vector<std::string>& candidate : candidates) {
        for (const std::string& directory : directories) {
            std::string why;
            const int fd = OpenBeneath(directory, candidate, why);
            if (fd >= 0) {
                return fd;
            }
        }
    }
    return -1;
}

}  // namespace analysis

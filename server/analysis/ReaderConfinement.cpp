/*
 * Builds a Landlock rule set from two lists of paths and binds the caller to it. The kernel's ABI
 * version decides which rights the rule set handles; a handled right is denied wherever no rule
 * grants it. Each path then becomes one rule, masked to the handled rights. Enforcement comes
 * last, once the rules are complete, and cannot be taken back.
 */
#include "ReaderConfinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace analysis {

namespace {

// The right for a rule on a regular file: the kernel refuses a rule that puts directory rights
// such as READ_DIR on a file.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kWriteRights = kReadRights | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                  LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                  LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG;
// Every right of the first ABI: what is handled and not granted is denied.
constexpr uint64_t kHandledV1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr uint64_t kRefer = uint64_t{1} << 13;     // ABI 2: linking across directories
constexpr uint64_t kTruncate = uint64_t{1} << 14;  // ABI 3

// Owns a descriptor and closes it at the end of the scope; a negative one, from a failed open, is
// left alone.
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

private:
    int m_fd;
};

// With the version flag, a null attribute and size 0, the call returns the ABI number instead of a
// rule set descriptor. A failure, as on a kernel without Landlock, becomes 0.
int AbiVersion()
{
    const long version =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
}

// A missing path grants nothing and is no error: a debug directory that is
// not there holds nothing to read.
bool AddPath(int ruleset, const std::string& path, uint64_t rights, uint64_t handled,
             std::string& why)
{
    // O_PATH is enough to name the file in a rule and does not open it for reading.
    const Descriptor target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    }
    struct stat status;
    if (::fstat(target.get(), &status) != 0) {
        return true;
    }
    landlock_path_beneath_attr rule{};
    // The mask is needed because the kernel refuses a rule with rights the rule set does not
    // handle. A regular file gets reading only, even when it comes from the writable list.
    rule.allowed_access = (S_ISDIR(status.st_mode) ? rights : kFileRights) & handled;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
        return true;  // nothing but directories and regular files is ever granted
    }
    rule.parent_fd = target.get();
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        why = "cannot grant " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool ReaderConfinementAvailable(std::string& why)
{
    if (AbiVersion() < 1) {
        why = "the kernel offers no Landlock";
        return false;
    }
    return true;
}

// Landlock binds the calling thread and what it starts afterwards, so this belongs ahead of any
// further threads. Descriptors already open keep the access they were opened with.
bool ConfineReaderFiles(const ReaderFileView& view, std::string& why)
{
    const int abi = AbiVersion();
    if (abi < 1) {
        why = "the kernel offers no Landlock";
        return false;
    }
    // An older kernel refuses a rule set that names rights it does not know, so the later ones are
    // added by ABI: version 2 gets kRefer, version 3 gets kTruncate as well.
    uint64_t handled = kHandledV1;
    if (abi >= 2) {
        handled |= kRefer;
    }
    if (abi >= 3) {
        handled |= kTruncate;
    }
    // The header may predate the truncate right; the kernel reads the first
    // member only.
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handled;
    const Descriptor ruleset(static_cast<int>(
        ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0) {
        why = std::string("cannot make a Landlock rule set: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& path : view.readable) {
        if (!AddPath(ruleset.get(), path, kReadRights, handled, why)) {
            return false;
        }
    }
    for (const std::string& path : view.writable) {
        if (!AddPath(ruleset.get(), path, kWriteRights | (abi >= 3 ? kTruncate : 0), handled,
                     why)) {
            return false;
        }
    }
    // The order matters: without privileges, the kernel lets a process restrict itself only after
    // no_new_privs is set.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        why = std::string("cannot confine the reader: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace analysis

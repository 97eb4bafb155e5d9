#include "zubUtil/DirUtil.h"
#include "internal/PathText.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace zub {
namespace {

constexpr mode_t kDirMode = 0755;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// mkdir for one level; an existing directory is success, as when another
// process creates it at the same moment.
bool MakeOneDir(const std::string& path)
{
    if (::mkdir(path.c_str(), kDirMode) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    if (!CDirUtil::IsDir(path)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

bool CDirUtil::IsDir(const std::string& path)
{
    if (NamesNoFile(path)) {
        return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CDirUtil::MakeDirPath(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (NamesNoFile(path)) {
        return false;
    }
    try {
        if (IsDir(path)) {
            return true;
        }
        // Each prefix that ends before a separator is one level; the root and
        // the empty prefixes of repeated separators are skipped.
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (path[slash - 1] == '/') {
                continue;
            }
            if (!MakeOneDir(path.substr(0, slash))) {
                return false;
            }
        }
        return MakeOneDir(path);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

bool CDirUtil::RemoveAllDirFile(const std::string& path)
{
    if (NamesNoFile(path)) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    int firstError = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0 && firstError == 0) {
                firstError = errno;
            }
            break;
        }
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        // Links are looked at, not followed: a link to a directory is removed
        // like any other link.
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && firstError == 0) {
                firstError = errno;
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            continue;
        }
        if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT && firstError == 0) {
            firstError = errno;
        }
    }
    if (firstError != 0) {
        errno = firstError;
        return false;
    }
    return true;
}

}  // namespace zub

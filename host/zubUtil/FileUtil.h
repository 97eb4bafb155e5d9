#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zubUtil/Export.h"

namespace zub {

// A path holding a NUL byte names no file here: the operations fail on it
// with errno EINVAL, as the system would see only the text before the NUL.
class ZUB_API CFileUtil {
public:
    static constexpr uint64_t kNoSize = UINT64_MAX;

    // True only for an existing regular file (symbolic links followed).
    static bool IsFile(const std::string& path);
    // The size of a regular file (symbolic links followed); kNoSize when it
    // cannot be read or the path names anything else (a directory, a FIFO).
    // Files under /proc report 0.
    static uint64_t GetFileSize(const std::string& path);
    // Reads a regular file to its end, whatever size stat announced (so /proc
    // files work); a file of exactly limit bytes is read. False when the file
    // cannot be read, is not a regular file, or holds more than limit bytes,
    // also when it grows past limit during the read (errno EFBIG then). On
    // false, content is untouched.
    static bool ReadFullFile(const std::string& path, std::string& content, uint64_t limit);
    // Replaces lines with the file's first limit lines, without their '\n'
    // (a '\r' before it stays); a last line without a break is included, an
    // empty one after the last break is not. limit counts lines: later lines
    // are not read, and limit 0 gives an empty list. False when the file
    // cannot be read or is not a regular file; lines is then untouched.
    static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   uint32_t limit);
    // Replaces the file atomically: the text goes to a new temporary file in
    // the same directory, which is renamed over path, so a reader or a crash
    // sees the old content or the new one, never a part. A symbolic link at
    // path is replaced, not followed. The new file has mode 0644 less the
    // umask. With sync, the file is synced before the rename and the
    // directory after it.
    // Each target has one temporary file, "." + name + ".tmp" beside it (name
    // cut to 200 bytes), which a writer locks (flock) while it writes and
    // empties before it writes: writers of one target take turns, and a
    // writer that cannot take it within about two seconds fails with
    // EWOULDBLOCK. A process killed between its creation and the rename
    // leaves that one file behind, which the next write takes over; anything
    // else found under the name (a link, a FIFO, another user's file) is
    // removed first.
    // False with errno set when the write fails; the temporary file is then
    // removed and path untouched, except when only the directory sync failed:
    // path then already holds the text.
    static bool WriteNewFile(const std::string& path, const std::string& text, bool sync);
    // unlink(2): false for a missing file and for a directory.
    static bool RemoveFile(const std::string& path);
};

}  // namespace zub

/*
 * Attaches the source lines around each stack frame to the frame itself. Frames with a usable file
 * and line are picked up to a limit, grouped by build ID and file, and each file is opened once,
 * from the local source directories or else from debuginfod. ReadLines then cuts one window per
 * frame out of the open file. Limits on frames, files, bytes per line, bytes per file and total
 * bytes bound the work.
 */
#include "SourceContext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "DebuginfodLookup.h"
#include "SourceFiles.h"
#include "TextSafety.h"

namespace analysis {

namespace {

// Takes over the descriptor, from whichever source it came, and closes it once the file's frames
// are done; -1 is accepted and means no file.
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

// A frame of the stack by thread and place.
struct FrameRef {
    size_t thread;
    size_t frame;
};

// The crashing thread's frames first: they are what the operator reads.
std::vector<FrameRef> FramesInTurn(const CoreStack& stack, size_t limit)
{
    std::vector<size_t> order;
    if (stack.crashingThread >= 0 &&
        static_cast<size_t>(stack.crashingThread) < stack.threads.size()) {
        order.push_back(static_cast<size_t>(stack.crashingThread));
    }
    for (size_t i = 0; i < stack.threads.size(); ++i) {
        if (static_cast<int>(i) != stack.crashingThread) {
            order.push_back(i);
        }
    }
    std::vector<FrameRef> frames;
    for (const size_t thread : order) {
        const std::vector<StackFrame>& list = stack.threads[thread].frames;
        // The limit counts usable frames over all threads together; frames without a file or line
        // do not use it up.
        for (size_t n = 0; n < list.size() && frames.size() < limit; ++n) {
            // A line number out of the core is hostile: one near the top of
            // int would overflow its window.
            if (!list[n].file.empty() && list[n].line > 0 && list[n].line < (1 << 24)) {
                frames.push_back({thread, n});
            }
        }
    }
    return frames;
}

}  // namespace

bool ReadLines(int fd, int first, int last, size_t lineBytes, size_t maxBytes,
               std::vector<std::string>& lines)
{
    lines.clear();
    struct stat status;
    if (::fstat(fd, &status) != 0 || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) > maxBytes || first < 1 || last < first) {
        return false;
    }
    int number = 1;
    std::string current;
    bool cut = false;
    size_t total = 0;
    // Ends the current line: stores it when it lies in the window, then resets the state for the
    // next one. Each line must pass through here, or number drifts from the file.
    const auto endLine = [&] {
        if (number >= first && number <= last) {
            if (!current.empty() && current.back() == '\r') {
                current.pop_back();
            }
            lines.push_back(text::ValidUtf8(current, lineBytes) + (cut ? "..." : ""));
        }
        current.clear();
        cut = false;
        ++number;
    };
    char buffer[65536];
    // Bounded by the file's size: a file that grows while read stops at maxBytes.
    while (number <= last && total <= maxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n && number <= last; ++i) {
            if (buffer[i] == '\n') {
                endLine();
            } else if (number >= first) {
                // Only lineBytes of a line are kept in memory: with a limit of 200, a line of 5000
                // bytes keeps its first 200 and gets "..." at its end. Lines before the window are
                // counted but not stored.
                if (current.size() < lineBytes) {
                    current += buffer[i];
                } else {
                    cut = true;
                }
            }
        }
    }
    // A last line without a line feed has not been ended by the loop.
    if (!current.empty() && number <= last) {
        endLine();
    }
    return total <= maxBytes;
}

void AddSourceContext(CoreStack& stack, const SourceOptions& options)
{
    const std::vector<FrameRef> frames = FramesInTurn(stack, options.frames);
    if (frames.empty()) {
        return;
    }
    // One read of each file for all the frames in it.
    std::map<std::pair<std::string, std::string>, std::vector<FrameRef>> byFile;
    for (const FrameRef& ref : frames) {
        const StackFrame& frame = stack.threads[ref.thread].frames[ref.frame];
        // The servers know a file by the path the compiler saw.
        const std::string file =
            frame.compDir.empty() ? frame.file : frame.compDir + "/" + frame.file;
        auto& list = byFile[{frame.buildId, file}];
        // The lookup above has already inserted the key, so a new file beyond the limit is taken
        // out again: with a limit of 2, the third file makes the size 3 and is erased. Further
        // frames in files already admitted are still added.
        if (list.empty() && byFile.size() > options.files) {
            byFile.erase({frame.buildId, file});
            continue;
        }
        list.push_back(ref);
    }
    // One lookup object serves all files, so they share its time budget, and a failure that ends
    // the asking ends it for the files after it too.
    std::unique_ptr<DebuginfodLookup> debuginfod;
    if (options.debuginfod) {
        // A source file larger than would be read is not fetched either.
        debuginfod = std::make_unique<DebuginfodLookup>(options.budget, options.fileBytes);
    }
    size_t used = 0;
    for (const auto& [key, refs] : byFile) {
        const std::string& buildId = key.first;
        const std::string& file = key.second;
        std::string origin = "sources";
        // Local directories come first; the servers are asked only for what is not found there.
        int fd = OpenSource(options.sourceDirs, file);
        if (fd < 0 && debuginfod) {
            fd = debuginfod->FindSource(buildId, file);
            origin = "debuginfod";
        }
        const Descriptor source(fd);
        if (source.get() < 0) {
            continue;
        }
        for (const FrameRef& ref : refs) {
            StackFrame& frame = stack.threads[ref.thread].frames[ref.frame];
            const int first = std::max(1, frame.line - options.radius);
            const int last = frame.line + options.radius;
            std::vector<std::string> lines;
            // The frames of a file share one descriptor, and the previous read has moved its
            // offset.
            if (::lseek(source.get(), 0, SEEK_SET) != 0 ||
                !ReadLines(source.get(), first, last, options.lineBytes, options.fileBytes,
                           lines) ||
                lines.empty()) {
                continue;
            }
            size_t bytes = 0;
            for (const std::string& line : lines) {
                bytes += line.size() + 4;
            }
            // The budget spans all frames: with 900 of 1000 used, a context of 150 ends the work
            // here, and the frames already filled keep theirs.
            if (used + bytes > options.totalBytes) {
                return;
            }
            used += bytes;
            frame.context.firstLine = first;
            frame.context.lines = std::move(lines);
            frame.context.origin = origin;
        }
    }
}

}  // namespace analysis

/*
 * Copies a stack so that its texts, frames and threads fit the bounds, leaving the input
 * unchanged. BoundStack charges the crashing thread first, then takes the others in their order
 * while count and bytes allow. BoundThread cuts one thread and reports its estimated size, which
 * is what the budget is compared with. Omissions are added to the counts the input already
 * carries.
 */
#include "StackBounds.h"

#include "TextSafety.h"

namespace analysis {

namespace {

// Room for the JSON around a frame's texts: its keys, the pc and offset.
constexpr size_t kFrameOverhead = 96;
constexpr size_t kThreadOverhead = 64;

// The note comes on top of the limit, so a cut text ends up somewhat longer than it: 600 bytes
// with 512 kept become those 512 and "... (88 bytes more)".
std::string Cut(const std::string& value, size_t limit)
{
    if (value.size() <= limit) {
        return value;
    }
    const std::string kept = text::ValidUtf8(value, limit);
    return kept + "... (" + std::to_string(value.size() - kept.size()) + " bytes more)";
}

// The source context passes through uncut here, but FrameBytes counts its lines against the
// budget.
StackFrame BoundFrame(const StackFrame& frame, const StackBounds& bounds)
{
    StackFrame bounded = frame;
    bounded.module = Cut(frame.module, bounds.pathBytes);
    bounded.file = Cut(frame.file, bounds.pathBytes);
    bounded.function = Cut(frame.function, bounds.functionBytes);
    return bounded;
}

size_t FrameBytes(const StackFrame& frame)
{
    size_t bytes = kFrameOverhead + frame.module.size() + frame.file.size() + frame.function.size();
    for (const std::string& line : frame.context.lines) {
        bytes += line.size() + 4;
    }
    return bytes;
}

StackThread BoundThread(const StackThread& thread, const StackBounds& bounds, size_t& bytes)
{
    StackThread bounded;
    bounded.tid = thread.tid;
    bounded.name = Cut(thread.name, bounds.pathBytes);
    bounded.unwindError = Cut(thread.unwindError, bounds.pathBytes);
    bounded.framesOmitted = thread.framesOmitted;
    bytes = kThreadOverhead + bounded.name.size() + bounded.unwindError.size();
    for (const StackFrame& frame : thread.frames) {
        // The loop runs on past the bound to count the frames left out.
        if (bounded.frames.size() >= bounds.framesPerThread) {
            ++bounded.framesOmitted;
            continue;
        }
        bounded.frames.push_back(BoundFrame(frame, bounds));
        bytes += FrameBytes(bounded.frames.back());
    }
    return bounded;
}

}  // namespace

CoreStack BoundStack(const CoreStack& stack, const StackBounds& bounds)
{
    CoreStack bounded = stack;
    bounded.threads.clear();
    bounded.crashingThread = -1;
    bounded.program = Cut(stack.program, bounds.pathBytes);
    bounded.arguments = Cut(stack.arguments, bounds.pathBytes);
    bounded.executable = Cut(stack.executable, bounds.pathBytes);
    size_t used = 0;
    // The crashing thread first in the budget, so that no flood of others
    // can push it out; it keeps its place in the order.
    const size_t crashing = stack.crashingThread >= 0 ? static_cast<size_t>(stack.crashingThread)
                                                      : stack.threads.size();
    StackThread crashed;
    // Without a crashing thread the index equals the thread count, which the loop below does not
    // reach, and crashingThread stays -1.
    if (crashing < stack.threads.size()) {
        size_t bytes = 0;
        crashed = BoundThread(stack.threads[crashing], bounds, bytes);
        used = bytes;
    }
    // One place is reserved for the crashing thread: of 64, 63 are left for others. With a bound
    // of 0 it is still kept.
    const size_t room =
        crashing < stack.threads.size() && bounds.threads > 0 ? bounds.threads - 1 : bounds.threads;
    size_t others = 0;
    for (size_t i = 0; i < stack.threads.size(); ++i) {
        if (i == crashing) {
            // The new index is the number of threads kept before it: 5 becomes 3 when two earlier
            // ones were left out.
            bounded.crashingThread = static_cast<int>(bounded.threads.size());
            bounded.threads.push_back(std::move(crashed));
            continue;
        }
        size_t bytes = 0;
        StackThread thread = BoundThread(stack.threads[i], bounds, bytes);
        // A thread too large for the remaining bytes is passed over, yet a smaller one after it
        // may still fit.
        if (others >= room || used + bytes > bounds.totalBytes) {
            ++bounded.threadsOmitted;
            continue;
        }
        ++others;
        used += bytes;
        bounded.threads.push_back(std::move(thread));
    }
    return bounded;
}

}  // namespace analysis

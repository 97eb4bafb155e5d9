#pragma once

#include <cstddef>

#include "CoreStack.h"

namespace analysis {

// How much of a core's backtraces is kept: a hostile dump may claim a
// thousand threads with a path of pages each, and what is kept is stored
// per report. What is left out is counted, never silently dropped.
struct StackBounds {
    size_t threads = 64;
    size_t framesPerThread = 64;
    size_t pathBytes = 512;           // module and source file
    size_t functionBytes = 1024;      // demangled templates run long
    size_t totalBytes = 256u * 1024;  // the threads' texts together, roughly the JSON
};

// The stack cut to bounds: the crashing thread always kept (crashingThread
// renumbered), later threads past the count or the byte budget left out and
// counted in threadsOmitted, each thread's frames past its bound counted in
// framesOmitted, texts cut at their bound.
CoreStack BoundStack(const CoreStack& stack, const StackBounds& bounds = StackBounds());

}  // namespace analysis

#pragma once

// Backtrace frames and function names as grouping compares them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The frames of a backtrace text in the forms agents send:
//   glibc backtrace_symbols, as the agent's own backtraces are made:
//     /opt/vexil/bin/agent(Parser::Read()+0x2a) [0x55d0c0a01234]
//     /lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f2a1c43bfd0]
//     [0x7f2a1c43bfd0]
//   gdb's:
//     #0  0x000055555555513d in Parser::Read (this=0x0) at parser.cpp:12
//     #1  0x00007ffff7a05b97 in __libc_start_main () from /lib/x86_64-linux-gnu/libc.so.6
//     #2  <signal handler called>
//   and the sanitizers' "#0 0x4f2a in f /src/a.cpp:12:3 (/path/bin+0x4f2a)".
// Reading stops where a crash report's thread text ("tid=...") or its host
// address list ("Host Ip List:") begins, and at a second thread's frames.
namespace grouping {

struct Frame {
    std::string function;  // as sent; empty when the frame names none
    std::string module;    // the object's path as sent, may be empty
    std::string offset;    // "0x..." within the module, for a frame without a function
    std::string file;      // the source file, without its line number
};

constexpr size_t kMaxFrames = 256;      // frames read from one text
constexpr size_t kMaxLineBytes = 4096;  // a longer line is read up to here

std::vector<Frame> ParseFrames(std::string_view backtrace);

// A function name as grouping compares it: without its parameter list,
// qualifiers, ABI tags and clone suffixes, so that "Parser::Read() const",
// "Parser::Read" and "Parser::Read [clone .cold]" are one function.
std::string FunctionKey(std::string_view function);

// The signal-delivery frame ("<signal handler called>", __restore_rt):
// the frames above it are the handler's.
bool IsSignalTrampoline(const Frame& frame);
// A frame of the C library (libc, libpthread, the dynamic loader), or a
// reporting or signal-handling frame of the agent itself.
bool IsSkippedFrame(const Frame& frame);

// The keys of the top `count` frames that identify the fault: after the
// last signal-delivery frame, skipped frames left out; a frame with a
// function gives FunctionKey, one with only a module and offset gives
// "<module file name>+<offset>", a bare address nothing.
std::vector<std::string> TopFrameKeys(const std::vector<Frame>& frames, size_t count);

}  // namespace grouping

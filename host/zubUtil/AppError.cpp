#include "zubUtil/AppError.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string_view>

namespace zub {
namespace {

constexpr int kMaxFrames = 128;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// backtrace_symbols gives "object(name+offset) [address]"; the name part is
// replaced by its demangled form when it is a C++ name.
std::string DemangleFrame(std::string_view frame)
{
    const size_t open = frame.find('(');
    const size_t plus = open == std::string_view::npos ? open : frame.find('+', open);
    const size_t close = plus == std::string_view::npos ? plus : frame.find(')', plus);
    if (close == std::string_view::npos || plus == open + 1) {
        return std::string(frame);
    }
    const std::string mangled(frame.substr(open + 1, plus - open - 1));
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !demangled) {
        return std::string(frame);
    }
    std::string line(frame.substr(0, open + 1));
    line += demangled.get();
    line += frame.substr(plus);
    return line;
}

}  // namespace

std::string CAppError::CreateBackTrace()
{
    try {
        void* frames[kMaxFrames];
        const int count = backtrace(frames, kMaxFrames);
        const std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
        std::string text;
        // The trace starts at the caller: the frame holding this function's
        // return address (frames above it are this function's, or a
        // sanitizer's that wraps backtrace).
        const void* const caller = __builtin_return_address(0);
        int first = 0;
        while (first < count && frames[first] != caller) {
            ++first;
        }
        if (first == count) {
            first = 0;
        }
        for (int i = first; i < count; ++i) {
            if (symbols) {
                text += DemangleFrame(symbols.get()[i]);
            } else {
                char address[32];
                snprintf(address, sizeof address, "[%p]", frames[i]);
                text += address;
            }
            text += '\n';
        }
        return text;
    } catch (...) {
        return {};
    }
}

}  // namespace zub

#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CAppError {
public:
    // The calling thread's backtrace, one demangled frame per line.
    static std::string CreateBackTrace();
};

}  // namespace zub

#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CAppError {
public:
    // The calling thread's backtrace from its caller outwards, one frame per
    // line ("object(name+offset) [address]"), C++ names demangled. Names come
    // from the dynamic symbol table: a program's own functions are named only
    // when it is linked with -rdynamic. Not async-signal-safe (it allocates).
    static std::string CreateBackTrace();
};

}  // namespace zub

#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CVexilInfo {
public:
    // The agent's own UUID: made once and kept in
    // <application directory>/conf/vexil.uuid.
    // A random version 4 UUID in lowercase 8-4-4-4-12 form, the same in every
    // call and every process using that directory; processes racing to make
    // it all end with the one that was stored. A file not holding such a
    // UUID is replaced. Empty only when no UUID can be read or stored; a
    // later call tries again. An unknown application directory counts as ".".
    static std::string GetVexilUuid();
};

}  // namespace zub

#pragma once

#include <string>

#include "zubUtil/Export.h"

namespace zub {

class ZUB_API CVexilInfo {
public:
    // The agent's own UUID: made once and kept in
    // <application directory>/conf/vexil.uuid.
    static std::string GetVexilUuid();
};

}  // namespace zub

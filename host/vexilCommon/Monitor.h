#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexilCommon/Singleton.h"

// The agent's thread monitor.
class __attribute__((visibility("default"))) CMonitor {
public:
    CMonitor();
    ~CMonitor();
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;

    // Writes one line per thread of the process into text (replacing it) and,
    // when count is not null, the number of threads.
    bool GetThreadsInfo(std::string& text, uint32_t* count);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

extern template class CSingleton<CMonitor>;

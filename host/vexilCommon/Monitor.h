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
    // when count is not null, the number of threads. Lines are in thread id
    // order, "tid=<id> name=<name> state=<letter>\n", the state as /proc
    // gives it (R running, S sleeping, D waiting on I/O, ...).
    bool GetThreadsInfo(std::string& text, uint32_t* count);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

extern template class CSingleton<CMonitor>;

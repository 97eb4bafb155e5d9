#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexilCommon/Singleton.h"

// The agent's configuration object. Values come from the agent's settings
// file <application directory>/conf/agent.conf (VEXIL_AGENT_CONF names
// another), read once when the object is constructed. Every getter returns
// false and leaves its out argument untouched when it has no value.
class __attribute__((visibility("default"))) CConfig {
public:
    CConfig();
    ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    bool GetIdentityIp(std::string& ip);
    // maxCount bounds the number of addresses delivered, not their length.
    bool GetLocalIpList(std::vector<std::string>& list, int maxCount);
    bool GetMachineUuid(std::string& uuid);
    bool GetSysInfo(std::string& info);
    bool GetClientVersion(std::string& version);
    bool GetBuildUnixTime(std::string& unixTime);
    bool GetBuildGitCommit(std::string& commit);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

extern template class CSingleton<CConfig>;

#include "vexilCommon/Config.h"

#include <new>
#include <optional>
#include <string_view>

#include "BuildInfo.h"
#include "SettingsFile.h"
#include "vexilCommon/HostInfo.h"
#include "vexilCommon/MachineId.h"
#include "vexilCommon/SingletonStorage.h"

template class CSingleton<CConfig>;

// Read once by the constructor and never changed, so that every thread may
// call the getters at any time. The local addresses (kept for a second) and
// the system information are read by the calls: they change while the agent
// runs.
struct CConfig::Impl {
    std::optional<std::string> identityIp;
    std::optional<std::string> machineUuid;
    std::optional<std::string> clientVersion;
};

namespace {

// A key given without a value counts as not set.
std::optional<std::string> Setting(const settings::Values& values, std::string_view key)
{
    const auto found = values.find(key);
    if (found == values.end() || found->second.empty()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> MachineIdAsUuid()
{
    // systemd's file, then the older D-Bus one.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string uuid;
        if (host_info::ReadMachineUuid(path, uuid)) {
            return uuid;
        }
    }
    return std::nullopt;
}

bool Deliver(const std::optional<std::string>& value, std::string& out)
{
    if (!value) {
        return false;
    }
    try {
        out = *value;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool Deliver(std::string_view value, std::string& out)
{
    if (value.empty()) {
        return false;
    }
    try {
        out.assign(value.data(), value.size());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

CConfig::CConfig()
{
    // Without memory for its values the object answers false to everything
    // rather than throwing out of the constructor.
    try {
        auto impl = std::make_unique<Impl>();
        settings::Values values;
        const std::string path = host_info::AgentSettingsPath();
        if (!path.empty() && settings::Load(path, values)) {
            impl->identityIp = Setting(values, "identity_ip");
            impl->machineUuid = Setting(values, "machine_uuid");
            impl->clientVersion = Setting(values, "client_version");
        }
        if (!impl->machineUuid) {
            impl->machineUuid = MachineIdAsUuid();
        }
        if (!impl->clientVersion) {
            impl->clientVersion = std::string(build_info::kProjectVersion);
        }
        m_impl = std::move(impl);
    } catch (const std::bad_alloc&) {
        m_impl.reset();
    }
}

CConfig::~CConfig() = default;

bool CConfig::GetIdentityIp(std::string& ip)
{
    return m_impl != nullptr && Deliver(m_impl->identityIp, ip);
}

bool CConfig::GetLocalIpList(std::vector<std::string>& list, int maxCount)
{
    return host_info::ReadLocalIpList(list, maxCount);
}

bool CConfig::GetMachineUuid(std::string& uuid)
{
    return m_impl != nullptr && Deliver(m_impl->machineUuid, uuid);
}

bool CConfig::GetSysInfo(std::string& info)
{
    return host_info::ReadSysInfo(info);
}

bool CConfig::GetClientVersion(std::string& version)
{
    return m_impl != nullptr && Deliver(m_impl->clientVersion, version);
}

bool CConfig::GetBuildUnixTime(std::string& unixTime)
{
    return Deliver(build_info::kBuildUnixTime, unixTime);
}

bool CConfig::GetBuildGitCommit(std::string& commit)
{
    return Deliver(build_info::kGitCommit, commit);
}

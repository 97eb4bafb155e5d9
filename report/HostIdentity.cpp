/*
 * Supplies the host values that the reports carry, each read from the configuration object with a
 * fallback where there is one. The identity address falls back to the local address list and then
 * to a fixed text, the UUID to the agent's own stored one. Failed reads are not reported to
 * callers, who get a substitute, an empty string or their text unchanged.
 */
#include "HostIdentity.h"

#include <vector>

#include "ReportError.h"
#include "vexilCommon/Config.h"
#include "zubUtil/VexilInfo.h"

namespace {

constexpr const char* kDefaultIdentity = "vexil_00_00";
constexpr const char* kHostIpListHeader = "\nHost Ip List:\n";
constexpr size_t kHostIpListLength = 128;
constexpr int kLocalIpListMax = 512;

bool IsUsableAddress(const std::string& address)
{
    return address.find("127.0.0.1") == std::string::npos &&
           address.find("0.0.0.0") == std::string::npos;
}

// The local address list, or false when there is none to walk.
bool ReadLocalIpList(std::vector<std::string>& list)
{
    CConfig* config = CSingleton<CConfig>::NewInstance();
    if (config == nullptr) {
        return false;
    }
    return config->GetLocalIpList(list, kLocalIpListMax) && !list.empty();
}

}  // namespace

std::string ReadIdentityIp()
{
    std::string identity;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config == nullptr || !config->GetIdentityIp(identity)) {
        GetLocalIdentityIp(identity);
    }
    return identity;
}

void GetLocalIdentityIp(std::string& identity)
{
    std::vector<std::string> list;
    if (!ReadLocalIpList(list)) {
        // With no list the value held on entry is overwritten; it survives only a list without a
        // usable address.
        identity = kDefaultIdentity;
        return;
    }
    for (const std::string& address : list) {
        if (IsUsableAddress(address)) {
            identity = address;
            break;
        }
    }
    if (identity.empty()) {
        identity = kDefaultIdentity;
    }
}

void GetSysInfoText(std::string& text)
{
    CConfig* config = CSingleton<CConfig>::NewInstance();
    if (config == nullptr) {
        return;
    }
    (void)config->GetSysInfo(text);
}

void GetHostIpListText(std::string& text)
{
    text = kHostIpListHeader;
    std::vector<std::string> list;
    if (!ReadLocalIpList(list)) {
        return;
    }
    for (const std::string& address : list) {
        if (!IsUsableAddress(address)) {
            continue;
        }
        text += ' ';
        text += address;
        // The 15-byte header counts as well. With addresses of 12 characters, each adding 13
        // bytes, eight give 119 and the ninth gives 132, which ends the loop.
        if (text.size() > kHostIpListLength) {
            break;
        }
    }
}

std::string ReadClientVersion()
{
    std::string version;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        (void)config->GetClientVersion(version);
    }
    return version;
}

std::string GetUuid()
{
    try {
        std::string uuid;
        CConfig* config = CSingleton<CConfig>::GetInstance();
        // An empty UUID counts as a failed read, so the fallback is used even when the call
        // succeeds.
        if (config != nullptr && config->GetMachineUuid(uuid) && !uuid.empty()) {
            return uuid;
        }
        return zub::CVexilInfo::GetVexilUuid();
    } catch (...) {
        return {};
    }
}

#include "DebuginfodLookup.h"

#include <elfutils/debuginfod.h>

#include <cerrno>
#include <cstdlib>

namespace analysis {

DebuginfodLookup::DebuginfodLookup(std::chrono::seconds budget)
    : m_deadline(std::chrono::steady_clock::now() + budget)
{
    const char* urls = std::getenv("DEBUGINFOD_URLS");
    if (urls != nullptr) {
        m_hadUrls = true;
        m_urls = urls;
        ::unsetenv("DEBUGINFOD_URLS");
    }
}

DebuginfodLookup::~DebuginfodLookup()
{
    if (m_client != nullptr) {
        debuginfod_end(m_client);
    }
    if (m_hadUrls) {
        ::setenv("DEBUGINFOD_URLS", m_urls.c_str(), 1);
    }
}

int DebuginfodLookup::Progress(debuginfod_client* client, long, long)
{
    const auto* self = static_cast<const DebuginfodLookup*>(debuginfod_get_user_data(client));
    // Non-zero cancels the transfer.
    return self != nullptr && std::chrono::steady_clock::now() > self->m_deadline ? 1 : 0;
}

bool DebuginfodLookup::MayAsk() const
{
    return m_urls.find_first_not_of(' ') != std::string::npos && !m_givenUp &&
           std::chrono::steady_clock::now() <= m_deadline;
}

bool DebuginfodLookup::Begin()
{
    if (m_client == nullptr) {
        m_client = debuginfod_begin();
        if (m_client == nullptr) {
            m_givenUp = true;
            return false;
        }
        debuginfod_set_user_data(m_client, this);
        debuginfod_set_progressfn(m_client, Progress);
    }
    return true;
}

int DebuginfodLookup::Outcome(int fd)
{
    if (fd >= 0) {
        return fd;
    }
    if (fd != -ENOENT) {
        m_givenUp = true;  // time-out, refused, cancelled: no more asking this read
    }
    return -1;
}

int DebuginfodLookup::Find(Dwfl_Module* module, bool executable, char** path)
{
    if (!MayAsk()) {
        return -1;
    }
    if (!m_asked.insert({module, executable}).second) {
        return -1;
    }
    const unsigned char* id = nullptr;
    GElf_Addr vaddr = 0;
    const int idSize = dwfl_module_build_id(module, &id, &vaddr);
    if (idSize <= 0 || !Begin()) {
        return -1;
    }
    // The client reads the servers from the environment at each query.
    ::setenv("DEBUGINFOD_URLS", m_urls.c_str(), 1);
    const int fd = executable ? debuginfod_find_executable(m_client, id, idSize, path)
                              : debuginfod_find_debuginfo(m_client, id, idSize, path);
    ::unsetenv("DEBUGINFOD_URLS");
    return Outcome(fd);
}

int DebuginfodLookup::FindSource(const std::string& buildId, const std::string& file)
{
    if (!MayAsk() || buildId.empty() || buildId.size() % 2 != 0 || file.empty() || file[0] != '/' ||
        !Begin()) {
        return -1;
    }
    // The client takes the build ID as hex text when the length is 0.
    ::setenv("DEBUGINFOD_URLS", m_urls.c_str(), 1);
    char* path = nullptr;
    const int fd = debuginfod_find_source(
        m_client, reinterpret_cast<const unsigned char*>(buildId.c_str()), 0, file.c_str(), &path);
    ::unsetenv("DEBUGINFOD_URLS");
    std::free(path);
    return Outcome(fd);
}

std::string DebuginfodCacheDirectory()
{
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::string(value) : std::string();
    };
    if (variable("DEBUGINFOD_URLS").find_first_not_of(' ') == std::string::npos) {
        return "";
    }
    const std::string chosen = variable("DEBUGINFOD_CACHE_PATH");
    if (!chosen.empty()) {
        return chosen;
    }
    const std::string xdg = variable("XDG_CACHE_HOME");
    if (!xdg.empty()) {
        return xdg + "/debuginfod_client";
    }
    const std::string home = variable("HOME");
    return (home.empty() ? std::string() : home) + "/.cache/debuginfod_client";
}

}  // namespace analysis

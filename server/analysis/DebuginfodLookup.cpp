/*
 * Asks debuginfod servers for program, debug and source files during one read, within a deadline
 * and a size bound. The client library is loaded when first needed, and its functions are called
 * through one process-wide table. A DebuginfodLookup takes DEBUGINFOD_URLS out of the environment
 * while it lives and puts it back only around its own queries, so libdwfl's own client finds no
 * servers in between. Any failure other than "not found" ends the asking for that lookup.
 */
#include "DebuginfodLookup.h"

#include <dlfcn.h>
#include <elfutils/debuginfod.h>

#include <cerrno>
#include <cstdlib>

namespace analysis {

namespace {

// The debuginfod client, loaded when servers are named: linked, it and the
// HTTP and TLS libraries under it would be loaded by every reader at its
// start, a third of a small dump's time.
struct ClientLibrary {
    decltype(&debuginfod_begin) begin = nullptr;
    decltype(&debuginfod_end) end = nullptr;
    decltype(&debuginfod_set_user_data) setUserData = nullptr;
    decltype(&debuginfod_get_user_data) getUserData = nullptr;
    decltype(&debuginfod_set_progressfn) setProgress = nullptr;
    decltype(&debuginfod_find_debuginfo) findDebuginfo = nullptr;
    decltype(&debuginfod_find_executable) findExecutable = nullptr;
    decltype(&debuginfod_find_source) findSource = nullptr;
    bool loaded = false;
};

// The pointer's type comes from the field passed in. dlsym cannot check it, so the name and the
// field must belong together.
template <typename Function>
bool Bind(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

ClientLibrary LoadClient()
{
    ClientLibrary library;
    // Kept for the process's life: the client's threads and handlers may outlive a read.
    void* handle = ::dlopen("libdebuginfod.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return library;
    }
    // Binding stops at the first missing symbol, leaving later pointers null. Callers must
    // therefore test loaded before using the table.
    library.loaded = Bind(handle, "debuginfod_begin", library.begin) &&
                     Bind(handle, "debuginfod_end", library.end) &&
                     Bind(handle, "debuginfod_set_user_data", library.setUserData) &&
                     Bind(handle, "debuginfod_get_user_data", library.getUserData) &&
                     Bind(handle, "debuginfod_set_progressfn", library.setProgress) &&
                     Bind(handle, "debuginfod_find_debuginfo", library.findDebuginfo) &&
                     Bind(handle, "debuginfod_find_executable", library.findExecutable) &&
                     Bind(handle, "debuginfod_find_source", library.findSource);
    return library;
}

const ClientLibrary& Client()
{
    // Initialised once, even with several threads. A failed load is remembered too and not tried
    // again.
    static const ClientLibrary library = LoadClient();
    return library;
}

}  // namespace

bool LoadDebuginfodClient()
{
    return Client().loaded;
}

DebuginfodLookup::DebuginfodLookup(std::chrono::seconds budget, uint64_t maxBytes)
    : m_deadline(std::chrono::steady_clock::now() + budget), m_maxBytes(maxBytes)
{
    const char* urls = std::getenv("DEBUGINFOD_URLS");
    if (urls != nullptr) {
        // The value is copied before unsetenv, after which the pointer from getenv must not be
        // used.
        m_hadUrls = true;
        m_urls = urls;
        ::unsetenv("DEBUGINFOD_URLS");
    }
}

DebuginfodLookup::~DebuginfodLookup()
{
    if (m_client != nullptr) {
        Client().end(m_client);
    }
    // Only a variable that was set is restored; one that was absent stays absent.
    if (m_hadUrls) {
        ::setenv("DEBUGINFOD_URLS", m_urls.c_str(), 1);
    }
}

int DebuginfodLookup::Progress(debuginfod_client* client, long done, long total)
{
    const auto* self = static_cast<const DebuginfodLookup*>(Client().getUserData(client));
    if (self == nullptr) {
        return 0;
    }
    // Non-zero cancels the transfer: past the deadline, or larger than the
    // bound (a server may announce the size, or only send it).
    const auto larger = [self](long bytes) {
        // A bound of 0 means no limit. With a bound of 100, 100 bytes pass and 101 cancel. Sizes
        // of 0 or less are ignored, which also keeps a negative one from turning huge in the cast.
        return self->m_maxBytes != 0 && bytes > 0 &&
               static_cast<uint64_t>(bytes) > self->m_maxBytes;
    };
    return std::chrono::steady_clock::now() > self->m_deadline || larger(done) || larger(total) ? 1
                                                                                                : 0;
}

bool DebuginfodLookup::MayAsk() const
{
    return m_urls.find_first_not_of(' ') != std::string::npos && !m_givenUp &&
           std::chrono::steady_clock::now() <= m_deadline;
}

bool DebuginfodLookup::Begin()
{
    // One client serves all queries of this lookup. If it cannot be started, m_givenUp makes
    // MayAsk refuse from then on.
    if (m_client == nullptr) {
        m_client = Client().loaded ? Client().begin() : nullptr;
        if (m_client == nullptr) {
            m_givenUp = true;
            return false;
        }
        Client().setUserData(m_client, this);
        Client().setProgress(m_client, Progress);
    }
    return true;
}

int DebuginfodLookup::Outcome(int fd)
{
    if (fd >= 0) {
        return fd;
    }
    // -ENOENT concerns this one file, so other files may still be asked for.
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
    // Each module is asked about at most once as a program and once as debug information. A repeat
    // gives -1 even if the first query succeeded.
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
    const int fd = executable ? Client().findExecutable(m_client, id, idSize, path)
                              : Client().findDebuginfo(m_client, id, idSize, path);
    ::unsetenv("DEBUGINFOD_URLS");
    return Outcome(fd);
}

int DebuginfodLookup::FindSource(const std::string& buildId, const std::string& file)
{
    // Begin comes last, so a request that cannot be made does not load the library.
    if (!MayAsk() || buildId.empty() || buildId.size() % 2 != 0 || file.empty() || file[0] != '/' ||
        !Begin()) {
        return -1;
    }
    // The client takes the build ID as hex text when the length is 0.
    ::setenv("DEBUGINFOD_URLS", m_urls.c_str(), 1);
    char* path = nullptr;
    const int fd = Client().findSource(
        m_client, reinterpret_cast<const unsigned char*>(buildId.c_str()), 0, file.c_str(), &path);
    ::unsetenv("DEBUGINFOD_URLS");
    // Only the descriptor is handed on; the client's malloc'd path is freed here, and free accepts
    // null.
    std::free(path);
    return Outcome(fd);
}

// Tries DEBUGINFOD_CACHE_PATH, then XDG_CACHE_HOME, then HOME, treating an empty variable as
// unset. While a DebuginfodLookup holds the server list, the variable is out of the environment
// and this returns an empty path, so call it before creating one.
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

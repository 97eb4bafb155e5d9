#include "vexilCommon/HttpClient.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace {

constexpr size_t kMaxResponseBytes = 64 * 1024;
constexpr size_t kMaxIdleHandles = 8;
constexpr int kMaxConnectTimeoutMs = 10000;

struct CleanupEasy {
    void operator()(CURL* handle) const
    {
        // Cleaning up a handle that may use signals briefly ignores SIGPIPE.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_cleanup(handle);
    }
};
using EasyHandle = std::unique_ptr<CURL, CleanupEasy>;

struct FreeHeaders {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaders>;

// libcurl is set up once per process and never torn down: curl_global_cleanup
// is not safe while another thread may still post (the agent's threads run
// until the process exits) or while other code in the process uses libcurl.
bool InitCurlOnce()
{
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

bool ConfigureOnce(CURL* handle);

// Idle easy handles, the most recently used taken first. Each keeps its own
// connection open for the next post; a handle serves one post at a time.
// Fixed storage, so that returning a handle never allocates.
class HandlePool {
public:
    HandlePool()
    {
        s_forkGuarded = this;
        pthread_atfork(&LockBeforeFork, &UnlockInParent, &DropInChild);
    }

    EasyHandle Take()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count > 0) {
                return std::move(m_idle[--m_count]);
            }
        }
        EasyHandle handle(curl_easy_init());
        if (handle && !ConfigureOnce(handle.get())) {
            handle.reset();
        }
        return handle;
    }

    void Give(EasyHandle handle)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count < m_idle.size()) {
                m_idle[m_count++] = std::move(handle);
                return;
            }
        }
        // A surplus handle closes its connection here, outside the lock.
    }

private:
    // The forking thread holds the mutex across fork(), so that a child finds
    // it free and the pool whole. The child then lets go of every idle
    // handle: their connections are the parent's, and two processes writing
    // requests into one connection corrupt each other's. Closing the child's
    // copies of the sockets leaves the parent's connections as they are.
    static void LockBeforeFork() { s_forkGuarded->m_mutex.lock(); }
    static void UnlockInParent() { s_forkGuarded->m_mutex.unlock(); }
    static void DropInChild()
    {
        HandlePool& pool = *s_forkGuarded;
        while (pool.m_count > 0) {
            pool.m_idle[--pool.m_count].reset();
        }
        pool.m_mutex.unlock();
    }

    static inline HandlePool* s_forkGuarded = nullptr;
    std::mutex m_mutex;
    std::array<EasyHandle, kMaxIdleHandles> m_idle;
    size_t m_count = 0;
};

bool IsHttpUrl(std::string_view url)
{
    constexpr std::string_view kScheme = "http://";
    if (url.size() <= kScheme.size()) {
        return false;
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
            return false;
        }
    }
    return true;
}

// Keeps the first kMaxResponseBytes of the reply body and reads past the rest,
// so that the exchange still completes.
size_t KeepBounded(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    if (body == nullptr) {
        return size * count;
    }
    const size_t bytes = size * count;
    const size_t room = kMaxResponseBytes - std::min(body->size(), kMaxResponseBytes);
    try {
        body->append(data, std::min(bytes, room));
    } catch (...) {
        return 0;  // aborts the transfer; nothing may unwind through libcurl
    }
    return bytes;
}

// The options every post sets alike, set once on a new handle rather than
// reset and set again for every post.
bool ConfigureOnce(CURL* handle)
{
    return curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
           // Reports go straight to the server, whatever proxy the
           // environment of the agent names.
           curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, KeepBounded) == CURLE_OK;
}

struct PostRequest {
    const std::string& url;
    const std::string& body;
    curl_slist* headers;
    std::string* received;
    int timeoutMs;
    bool keepAlive;
};

// What differs from one post to the next; ConfigureOnce set the rest when
// the handle was made.
bool Configure(CURL* handle, const PostRequest& request)
{
    const long timeout = request.timeoutMs;
    const long connectTimeout = std::min(request.timeoutMs, kMaxConnectTimeoutMs);
    return curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request.headers) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeout) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEDATA, request.received) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, request.keepAlive ? 0L : 1L) == CURLE_OK;
}

// The pointers into a finished post's buffers go, so that an idle handle
// refers to nothing of a call that has returned.
void ForgetPost(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
}

HeaderList MakePostHeaders()
{
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    // No "Expect: 100-continue": some servers never answer it, and a large
    // body would wait for a second before it is sent.
    if (headers && curl_slist_append(headers.get(), "Expect:") == nullptr) {
        headers.reset();
    }
    return headers;
}

// The same two headers for every post: built once (libcurl only reads the
// list) and never freed, as posts may run while the process exits. Null
// when there was no memory for them; a later post tries again. Without a
// lock, so that nothing is held in a forked child: threads that race to the
// first post may each build a list, and all but the first to publish free
// theirs.
curl_slist* PostHeaders()
{
    static std::atomic<curl_slist*> built{nullptr};
    curl_slist* published = built.load(std::memory_order_acquire);
    if (published != nullptr) {
        return published;
    }
    HeaderList mine = MakePostHeaders();
    if (!mine) {
        return nullptr;
    }
    if (built.compare_exchange_strong(published, mine.get(), std::memory_order_acq_rel)) {
        return mine.release();
    }
    return published;
}

class CurlHttpClient final : public IHttpClient {
public:
    bool HttpPost(const std::string& url, const std::string& body, std::string& response,
                  int timeoutMs, int keepAlive, int requireSuccess) override
    {
        try {
            return Post(url, body, response, timeoutMs, keepAlive != 0, requireSuccess != 0);
        } catch (...) {
            return false;
        }
    }

private:
    // The response is replaced by what the server sent of a body, also when
    // the post fails; it is left alone when no request was made.
    bool Post(const std::string& url, const std::string& body, std::string& response, int timeoutMs,
              bool keepAlive, bool requireSuccess)
    {
        // A time-out of 0 would mean none to libcurl.
        if (timeoutMs <= 0 || !IsHttpUrl(url) || !InitCurlOnce()) {
            return false;
        }
        curl_slist* const headers = PostHeaders();
        EasyHandle handle = m_pool.Take();
        if (headers == nullptr || !handle) {
            return false;
        }
        std::string received;
        const PostRequest request{url, body, headers, &received, timeoutMs, keepAlive};
        CURLcode result = CURLE_FAILED_INIT;
        long status = 0;
        if (Configure(handle.get(), request)) {
            result = curl_easy_perform(handle.get());
        }
        if (result == CURLE_OK &&
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
            status = 0;
        }
        // Forget this call's buffers and headers; the connection stays.
        ForgetPost(handle.get());
        m_pool.Give(std::move(handle));

        response.swap(received);
        if (result != CURLE_OK || status == 0) {
            return false;
        }
        return !requireSuccess || (status >= 200 && status < 300);
    }

    HandlePool m_pool;
};

}  // namespace

IHttpClient* GetHttpInstance()
{
    // Built once in static storage and never destroyed: posts may still run
    // on other threads while the process exits.
    alignas(CurlHttpClient) static unsigned char storage[sizeof(CurlHttpClient)];
    static CurlHttpClient* const client = new (storage) CurlHttpClient();
    return client;
}

namespace {

// The one-time set-up done when the library is loaded, not on the first
// post: a child forked while another thread was inside it would wait for it
// forever on its own first post.
const bool g_setUpAtLoad = (InitCurlOnce(), GetHttpInstance() != nullptr);

}  // namespace

/*
 * Sets up libcurl handles with the limits that the channels share, and helps with their lists and
 * error messages. A caller adds its own options to the handle from NewTransfer before performing
 * it.
 */
#include "CurlTransfer.h"

#include <mutex>

namespace alerts {

CurlHandle NewTransfer(const std::string& url, const char* protocols, int timeoutSeconds)
{
    static std::once_flag once;
    // Workers on several threads may get here together, and the global set-up must run once,
    // before any handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlHandle curl(curl_easy_init());
    if (curl == nullptr) {
        return nullptr;
    }
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    // "*" matches every host, so proxies named in the environment are not used.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    return curl;
}

bool Append(CurlList& list, const std::string& item)
{
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) {
        return false;
    }
    // The grown list still contains the old items; without release(), reset() would free them.
    list.release();
    list.reset(grown);
    return true;
}

std::string TransferFailure(CURLcode code, const char* detail)
{
    std::string why = curl_easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') {
        why += ": ";
        why += detail;
    }
    return why;
}

}  // namespace alerts

#pragma once

// The libcurl easy handle as the mail and webhook channels use it: made
// once per delivery, with the one policy of both (bounded time-outs, no
// signals, no redirects, only the channel's own protocols).

#include <curl/curl.h>

#include <memory>
#include <string>

namespace alerts {

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// A handle for url, whose connection and whole transfer end after
// timeoutSeconds; protocols: "smtp,smtps" or "http,https". Null when
// libcurl cannot make one.
CurlHandle NewTransfer(const std::string& url, const char* protocols, int timeoutSeconds);

// Appends one item; false (the list unchanged) when there is no memory.
bool Append(CurlList& list, const std::string& item);

// curl_easy_perform's failure as a message: libcurl's own words (which
// name the host and port, never a path or credentials).
std::string TransferFailure(CURLcode code, const char* detail);

}  // namespace alerts

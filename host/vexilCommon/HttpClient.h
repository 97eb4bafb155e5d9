#pragma once

#include <string>

// The agent's HTTP client, shared by every thread of the process.
class __attribute__((visibility("default"))) IHttpClient {
public:
    // POSTs body to url with Content-Type application/json. timeoutMs bounds
    // the whole exchange (connect, send, receive). At most 64 KiB of the reply
    // body is kept in response; the rest is discarded.
    //
    // keepAlive: 1 keeps the connection open for the next post, 0 closes it.
    // requireSuccess: 1 counts only a 2xx status as success, 0 any status of a
    // completed exchange.
    //
    // Only http:// URLs are posted; a timeoutMs of 0 or less is refused rather
    // than taken as no time-out.
    //
    // Never raises a signal in the process, never follows a redirect.
    virtual bool HttpPost(const std::string& url, const std::string& body, std::string& response,
                          int timeoutMs, int keepAlive, int requireSuccess) = 0;

protected:
    ~IHttpClient() = default;
};

// The process-wide client; never null.
__attribute__((visibility("default"))) IHttpClient* GetHttpInstance();

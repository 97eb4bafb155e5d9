#pragma once

// Where an accepted report goes, and the answer it gets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <rapidjson/document.h>

#include "RecordSchema.h"

namespace intake {

// One report that arrived, decrypted and passed the record checks.
struct AcceptedReport {
    int64_t receivedMs = 0;  // UTC, milliseconds since the epoch
    std::string peer;        // "address:port"
    size_t bodySize = 0;     // bytes of the request body
    size_t plainSize = 0;    // bytes of the record's text as it was encrypted
    // What the body became once decoded in place; the record's strings may
    // point into it, so it goes with the record (none: they are its own).
    std::unique_ptr<std::string> memory;
    rapidjson::Document record;
    records::RecordCheck check;  // the record's check, with its kind
};

struct KeepResult {
    KeepResult() = default;
    KeepResult(int status_, std::string message_, std::string_view label_ = {})
        : status(status_), message(std::move(message_)), label(label_)
    {
    }

    int status = 500;     // the HTTP status to answer: 200 once kept durably
    std::string message;  // one line for the reply body and the operator
    // For the counters, a name of the program's own, never the agent's
    // text: the kind kept ("error", "core-dump"), or why it was not
    // ("store-busy"); empty: named from the status.
    std::string_view label;
};

// Where accepted reports go (the store, the optional journal). The intake
// answers the agent only when done has been called, so a 200 means the
// report is durable and the agent may remove what it sent.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    // Calls done exactly once, possibly on another thread.
    virtual void Keep(AcceptedReport report, std::function<void(KeepResult)> done) = 0;
};

}  // namespace intake

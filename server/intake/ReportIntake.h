#pragma once

// What one request body becomes: decoded, checked, handed to the sink.

#include <functional>
#include <string>

#include "HttpMessage.h"
#include "IntakeCounters.h"
#include "LockedBuffer.h"
#include "OperatorLog.h"
#include "ReportSink.h"

namespace intake {

struct IntakeResult {
    int status = 500;     // the HTTP status to answer
    std::string message;  // one line for the reply body and the operator
};

// What the server does with one request body, apart from HTTP: decode it
// (envelope, hex, cipher, record), check the record against its kind, and
// hand it to the sink; the answer waits for the sink. Safe to call from
// several threads at once.
class ReportIntake {
public:
    // refusals: where a line for each refused request goes, or nullptr.
    // The key is copied into locked memory, wiped when the intake goes.
    ReportIntake(std::string_view payloadKey, ReportSink& sink, IntakeCounters& counters,
                 OperatorLog* refusals);
    ReportIntake(const ReportIntake&) = delete;
    ReportIntake& operator=(const ReportIntake&) = delete;

    // done is called exactly once, possibly on the sink's thread. The body
    // is decoded in its own memory, which goes with the report.
    void Accept(std::string body, const std::string& peer, std::function<void(IntakeResult)> done);

    // The HTTP handler of POST /update.
    void Handle(http::HttpRequest request, http::HttpResponderPtr responder);

private:
    void Refused(const std::string& peer, int status, std::string_view reason,
                 const std::string& message);

    codec::SecretText m_payloadKey;
    ReportSink& m_sink;
    IntakeCounters& m_counters;
    OperatorLog* m_refusals;
};

}  // namespace intake

#include "ReportIntake.h"

#include <new>

#include "RecordSchema.h"
#include "ReportDecoder.h"

namespace intake {

namespace {

// Short names for the counters: what went wrong, never what was sent.
std::string ReasonName(DecodeError error)
{
    switch (error) {
        case DecodeError::kNone:
            return "none";
        case DecodeError::kNotJson:
            return "not-json";
        case DecodeError::kBadEnvelope:
            return "bad-envelope";
        case DecodeError::kBadHex:
            return "bad-hex";
        case DecodeError::kTruncated:
            return "truncated";
        case DecodeError::kUndecryptable:
            return "undecryptable";
        case DecodeError::kRecordNotJson:
            return "record-not-json";
        case DecodeError::kRecordNotObject:
            return "record-not-object";
        case DecodeError::kRecordTooComplex:
            return "record-too-complex";
    }
    return "other";
}

std::string_view SinkReasonName(int status)
{
    switch (status) {
        case 400:
            return "file-content";
        case 429:
            return "client-quota";
        case 503:
            return "out-of-memory";
        case 507:
            return "storage-full";
        default:
            return "store-failed";
    }
}

}  // namespace

ReportIntake::ReportIntake(std::string_view payloadKey, ReportSink& sink, IntakeCounters& counters,
                           OperatorLog* refusals)
    : m_sink(sink), m_counters(counters), m_refusals(refusals)
{
    if (!m_payloadKey.Assign(payloadKey)) {
        throw std::bad_alloc();
    }
}

void ReportIntake::Refused(const std::string& peer, int status, std::string_view reason,
                           const std::string& message)
{
    m_counters.Refused(status, reason);
    if (m_refusals != nullptr) {
        m_refusals->Line("refused " + std::to_string(status) + " from " + peer + ": " + message);
    }
}

void ReportIntake::Accept(std::string body, const std::string& peer,
                          std::function<void(IntakeResult)> done)
{
    m_counters.Received();
    AcceptedReport report;
    report.receivedMs = NowMs();
    report.peer = peer;
    report.bodySize = body.size();
    try {
        OpenedRecord decoded = OpenEnvelope(std::move(body), m_payloadKey.view());
        if (!decoded.ok()) {
            const int status = HttpStatusFor(decoded.error);
            Refused(peer, status, ReasonName(decoded.error), decoded.message);
            done({status, decoded.message});
            return;
        }
        const records::RecordCheck check = records::CheckRecord(decoded.record);
        if (!check.ok) {
            Refused(peer, 400, "record-check", check.reason);
            done({400, check.reason});
            return;
        }
        report.plainSize = decoded.plainSize;
        report.memory = std::move(decoded.memory);
        report.record = std::move(decoded.record);
        report.check = check;
    } catch (const std::bad_alloc&) {
        Refused(peer, 503, "out-of-memory", "out of memory");
        done({503, "out of memory; try again"});
        return;
    }
    m_sink.Keep(std::move(report), [this, peer, done = std::move(done)](KeepResult kept) {
        if (kept.status == 200) {
            m_counters.Accepted(kept.label.empty() ? "other" : kept.label);
        } else {
            Refused(peer, kept.status,
                    kept.label.empty() ? SinkReasonName(kept.status) : kept.label, kept.message);
        }
        done({kept.status, kept.message});
    });
}

void ReportIntake::Handle(http::HttpRequest request, http::HttpResponderPtr responder)
{
    Accept(std::move(request.body), request.peer, [responder](IntakeResult result) {
        http::HttpResponse response = http::HttpResponse::Text(result.status, result.message);
        if (result.status == 503 || result.status == 507 || result.status == 429) {
            response.headers.emplace_back("Retry-After", result.status == 503 ? "5" : "3600");
        }
        responder->Send(std::move(response));
    });
}

}  // namespace intake

#include "StoreSink.h"

#include <time.h>

#include <new>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "GroupEvent.h"
#include "HostileText.h"
#include "NormaliseRecord.h"

namespace {

void WriteText(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text)
{
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : hostile_text::EscapeControl(text);
}

}  // namespace

std::string UtcTimeText(int64_t ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts;
    ::gmtime_r(&seconds, &parts);
    char text[48];
    const size_t length = ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text, length) + millis;
}

std::string EventJournalLine(const Event& event)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("received");
    WriteText(writer, UtcTimeText(event.receivedMs));
    writer.Key("peer");
    WriteText(writer, event.peer);
    writer.Key("body_size");
    writer.Int64(event.bodySize);
    writer.Key("kind");
    WriteText(writer, std::string(EventKindName(event.kind)));
    writer.Key("event");
    writer.Int64(event.id);
    writer.Key("issue");
    writer.Int64(event.issueId);
    writer.Key("record");
    // The kept record is compact JSON already (valid UTF-8, every text
    // escaped): it goes in as it is.
    writer.RawValue(event.record.data(), event.record.size(), rapidjson::kObjectType);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string EventOperatorLine(const Event& event)
{
    std::string line = UtcTimeText(event.receivedMs) + "  ";
    std::string kind(EventKindName(event.kind));
    kind.resize(11, ' ');
    line += kind;
    line += "app=" + OrDash(event.app);
    line += " ip=" + OrDash(event.hostIp);
    if (event.hasCode) {
        line += (event.kind == EventKind::kKillSelf ? " reason=" : " errno=") +
                std::to_string(event.code);
    }
    if (!event.blobSha256.empty()) {
        line += " blob=" + event.blobSha256.substr(0, 12) + " (" + std::to_string(event.blobSize) +
                " bytes)";
    }
    line += " issue=" + std::to_string(event.issueId) + " event=" + std::to_string(event.id);
    line += " body=" + std::to_string(event.bodySize) + " from " + OrDash(event.peer);
    return line;
}

StoreSink::StoreSink(StoreWriter& writer, BlobStore& blobs, StoreSinkOptions options)
    : m_writer(writer), m_blobs(blobs), m_options(std::move(options))
{
}

void StoreSink::Keep(AcceptedReport report, std::function<void(KeepResult)> done)
{
    try {
        records::Arrival arrival;
        arrival.receivedMs = report.receivedMs;
        arrival.peer = report.peer;
        arrival.bodySize = static_cast<int64_t>(report.bodySize);
        if (report_decoder::DetectKind(report.record) == report_decoder::ReportKind::kFile) {
            report_decoder::FileContent file =
                report_decoder::ExtractFileContent(report.record, m_options.maxInflated);
            if (!file.ok()) {
                done({400, file.message});
                return;
            }
            std::string error;
            const BlobStore::PutResult put = m_blobs.Put(file.content, arrival.blobSha256, error);
            if (put != BlobStore::PutResult::kStored) {
                done({503, put == BlobStore::PutResult::kDiskFull
                               ? "the store's disk is full"
                               : "the store cannot keep the file: " + error});
                return;
            }
            arrival.blobSize = static_cast<int64_t>(file.content.size());
        }

        Event event;
        std::string reason;
        if (!records::NormaliseRecord(report.record, arrival, event, reason)) {
            done({400, reason});
            return;
        }
        grouping::GroupEvent(event);

        auto completion = [this, done](const Event& stored, bool ok, const std::string& error) {
            if (!ok) {
                done({503, "the store cannot take the report now: " +
                               hostile_text::OneLine(error, 200)});
                return;
            }
            if (m_options.journal) {
                m_options.journal(EventJournalLine(stored));
            }
            if (m_options.operatorLine) {
                m_options.operatorLine(EventOperatorLine(stored));
            }
            done({200, "accepted " + std::string(EventKindName(stored.kind)) + " report"});
        };
        if (!m_writer.Submit(std::move(event), std::move(completion))) {
            done({503, "the store is busy"});
        }
    } catch (const std::bad_alloc&) {
        done({503, "out of memory"});
    }
}

#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "BlobStore.h"
#include "ReportDecoder.h"
#include "ReportSink.h"
#include "StoreWriter.h"

struct StoreSinkOptions {
    size_t maxInflated = report_decoder::kMaxInflatedSize;
    // Each stored report's journal line (JSON, no line break); empty: none.
    std::function<void(const std::string&)> journal;
    // Each stored report's line for the operator; empty: none.
    std::function<void(const std::string&)> operatorLine;
};

// The sink of the store: a file report's content into the blob store, the
// record into an event with its fingerprint, the event to the store's
// writer. done runs once the event's transaction is durable (200), or with
// 400 for a record that cannot become an event and 503 when the store
// cannot take it now (its queue is full, its disk is full, its database
// is away): the agent keeps the report and sends it again later.
class StoreSink : public ReportSink {
public:
    StoreSink(StoreWriter& writer, BlobStore& blobs, StoreSinkOptions options = StoreSinkOptions());

    void Keep(AcceptedReport report, std::function<void(KeepResult)> done) override;

private:
    StoreWriter& m_writer;
    BlobStore& m_blobs;
    StoreSinkOptions m_options;
};

// The journal line of a stored event: time received, peer, body size,
// kind, event and issue, and the record as kept.
std::string EventJournalLine(const Event& event);

// The operator's line of a stored event, control bytes escaped.
std::string EventOperatorLine(const Event& event);

// A time in UTC as 2024-05-01T12:00:00.123Z.
std::string UtcTimeText(int64_t ms);

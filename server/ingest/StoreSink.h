#pragma once

// The store's sink: an accepted report into an event, its content into a blob.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "BlobStore.h"
#include "OperatorLog.h"
#include "ReportDecoder.h"
#include "ReportJournal.h"
#include "ReportSink.h"
#include "StorageQuota.h"
#include "StoreWriter.h"

namespace ingest {

struct StoreSinkOptions {
    size_t maxInflated = intake::kMaxInflatedSize;
    ReportJournal* journal = nullptr;            // a line per stored report, or none
    intake::OperatorLog* operatorLog = nullptr;  // a line per stored report, or none
    StorageQuota* quota = nullptr;               // asked before anything is written, or none
    // Each event once it is durable (its id and issue set), before the reply;
    // must not block. Empty: none.
    std::function<void(const model::Event&)> stored;
};

// The sink of the store: a file report's content into the blob store, the
// record into an event with its fingerprint, the event to the store's
// writer. done runs once the event's transaction is durable (200), or with
// 400 for a record that cannot become an event, 429 or 507 from the quota,
// and 503 when the store cannot take it now (its queue is full, its disk is
// full, its database is away): the agent keeps the report and sends it
// again later.
class StoreSink : public intake::ReportSink {
public:
    StoreSink(store::StoreWriter& writer, store::BlobStore& blobs,
              StoreSinkOptions options = StoreSinkOptions());

    void Keep(intake::AcceptedReport report, std::function<void(intake::KeepResult)> done) override;

private:
    // The journal's and the operator's line, when each is kept.
    struct KeptLines {
        std::string journal;
        std::string human;
    };

    intake::KeepResult Submit(intake::AcceptedReport& report,
                              const std::function<void(intake::KeepResult)>& done);
    KeptLines LinesOf(const intake::AcceptedReport& report, const std::string& blobPath,
                      size_t savedSize) const;
    // What runs once the event's transaction has ended: the quota given back
    // on failure, the lines and the stored hook on success, then done.
    store::StoreWriter::Done Completion(KeptLines lines, const std::string& client, uint64_t bytes,
                                        std::function<void(intake::KeepResult)> done);
    void Announce(const model::Event& stored, const KeptLines& lines);

    store::StoreWriter& m_writer;
    store::BlobStore& m_blobs;
    StoreSinkOptions m_options;
};

}  // namespace ingest

#pragma once

// The journal's sink: each report a JSON line, its content a file beside it.

#include <atomic>
#include <cstddef>
#include <string>

#include "FileStore.h"
#include "MetricsRegistry.h"
#include "OperatorLog.h"
#include "ReportDecoder.h"
#include "ReportJournal.h"
#include "ReportLines.h"
#include "ReportSink.h"
#include "StorageQuota.h"

namespace ingest {

// The sink of `serve --journal`: each report one line of a JSON-lines
// journal, a file report's content a file of its own beside it. Both are on
// disk before done is called with 200; the quota is asked before anything
// is written. Called on the intake's worker threads, it answers before it
// returns.
class JournalSink : public intake::ReportSink {
public:
    JournalSink(FileStore& files, ReportJournal& journal, StorageQuota& quota,
                intake::OperatorLog* operatorLog, size_t maxInflated = intake::kMaxInflatedSize);

    void Keep(intake::AcceptedReport report, std::function<void(intake::KeepResult)> done) override;

    // False, with why, while the latest report could not be written to the
    // journal or its files. Cheap: nothing is written to find out.
    bool Writable(std::string& why) const;
    // Writable on /healthz, while the sink lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    intake::KeepResult KeepNow(const intake::AcceptedReport& report);

    FileStore& m_files;
    ReportJournal& m_journal;
    StorageQuota& m_quota;
    intake::OperatorLog* m_operatorLog;
    size_t m_maxInflated;
    std::atomic<bool> m_writeFailing{false};
    // Last, so that it leaves the registry before anything it reads goes.
    metrics::MetricsRegistration m_registration;
};

}  // namespace ingest

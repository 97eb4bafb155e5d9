/*
 * Keeps a report as a journal line, with a file report's content in a file of its own, and answers
 * within the call. Keep wraps KeepNow, which streams the content out, reserves quota, commits the
 * file, appends the line and only then tells the operator. When the commit or the append fails,
 * the reservation is given back. KeepNow also sets and clears m_writeFailing, which Writable reads
 * for the health check.
 */
#include "JournalSink.h"

#include <errno.h>

namespace ingest {

namespace {

// Room in a journal line beside the record.
constexpr uint64_t kLineOverhead = 512;

}  // namespace
JournalSink::JournalSink(FileStore& files, ReportJournal& journal, StorageQuota& quota,
                         intake::OperatorLog* operatorLog, size_t maxInflated)
    : m_files(files),
      m_journal(journal),
      m_quota(quota),
      m_operatorLog(operatorLog),
      m_maxInflated(maxInflated)
{
}

void JournalSink::Keep(intake::AcceptedReport report, std::function<void(intake::KeepResult)> done)
{
    intake::KeepResult result;
    try {
        result = KeepNow(report);
    } catch (const std::bad_alloc&) {
        result = {503, "out of memory", "out-of-memory"};
    }
    // Reached after a bad_alloc too, so the caller still gets its answer.
    done(std::move(result));
}

bool JournalSink::Writable(std::string& why) const
{
    // Relaxed order is enough: the flag stands alone and publishes no other data.
    if (m_writeFailing.load(std::memory_order_relaxed)) {
        why = "the journal's latest write failed";
        return false;
    }
    return true;
}

void JournalSink::ReportTo(metrics::MetricsRegistry& registry)
{
    m_registration = registry.AddHealthCheck([this](std::string& why) { return Writable(why); });
}

intake::KeepResult JournalSink::KeepNow(const intake::AcceptedReport& report)
{
    if (!report.check.ok) {
        return {400, report.check.reason};
    }
    const records::RecordType kind = report.check.type;
    const std::string received = UtcTimestamp(report.receivedMs);
    const std::string client = AddressOfPeer(report.peer);

    // A file report's content goes straight into its file as it is
    // inflated; the file goes again unless it is committed below.
    FileStore::Writer writer;
    intake::FileContent file;
    std::string error;
    int errorNumber = 0;
    const auto cannotWrite = [&](const std::string& why) {
        m_writeFailing.store(true, std::memory_order_relaxed);
        // The failing call has put its errno here through the pointer it was given; ENOSPC or
        // EDQUOT gives 507, another value, 0 included, gives 500.
        const bool full = errorNumber == ENOSPC || errorNumber == EDQUOT;
        return intake::KeepResult{full ? 507 : 500, why};
    };
    if (kind == records::RecordType::kFile) {
        if (!m_files.Create(SavedFileName(report.receivedMs, report.record), writer, error,
                            &errorNumber)) {
            return cannotWrite(error);
        }
        file = intake::StreamFileContent(
            report.record, m_maxInflated,
            [&writer](const char* data, size_t size) { return writer.Write(data, size); });
        // Asked before file.ok(), so that a disk failure is answered as the server's and not as a
        // 400 for bad content.
        if (writer.failed()) {
            return cannotWrite(writer.failure(&errorNumber));
        }
        if (!file.ok()) {
            return {400, file.message};
        }
    }
    const uint64_t bytes = file.size + report.plainSize + kLineOverhead;
    // With 1000 bytes of content and a plain size of 300, bytes is 1000 + 300 + 512 = 1812, of
    // which 1000 are on disk already.
    const QuotaVerdict verdict = m_quota.Reserve(client, bytes, file.size);
    if (verdict.status != 0) {
        return {verdict.status, verdict.reason};
    }
    // For failures after Reserve only: it returns exactly what was reserved, then answers as
    // cannotWrite does.
    const auto refuse = [&](const std::string& why) {
        m_quota.Release(client, bytes);
        return cannotWrite(why);
    };

    std::string savedFile;
    if (kind == records::RecordType::kFile && !writer.Commit(savedFile, error, &errorNumber)) {
        return refuse(error);
    }
    const std::string line = JournalLine(received, report.peer, report.bodySize, report.record,
                                         kind, savedFile, file.size);
    if (!m_journal.Append(line, error, &errorNumber)) {
        // Without its line nothing would refer to the committed file, so it goes too.
        if (!savedFile.empty()) {
            m_files.Remove(savedFile);
        }
        return refuse(error);
    }
    if (m_operatorLog != nullptr) {
        m_operatorLog->Line(HumanLine(received, report.peer, report.bodySize, report.record, kind,
                                      savedFile, file.size));
    }
    // Only a report kept in full clears the flag; a 400 or a quota refusal leaves it as it was.
    m_writeFailing.store(false, std::memory_order_relaxed);
    return {200, "accepted " + std::string(JournalKindName(kind)) + " report",
            JournalKindName(kind)};
}

}  // namespace ingest

/*
 * Hands each report to the store's writer as an event and answers once its transaction has ended.
 * Submit streams a file report's content into a blob, reserves quota, normalises the record,
 * commits the blob, groups the event and queues it. What fails before the queue is answered by
 * Keep; after it, the callback from Completion answers. Journal and operator lines are prepared
 * early but written only for stored reports.
 */
#include "StoreSink.h"

#include <algorithm>
#include <new>

#include "GroupEvent.h"
#include "HostileText.h"
#include "NormaliseRecord.h"
#include "ReportLines.h"

namespace ingest {

namespace {

// What a report adds beside its content: the row and its indexes.
constexpr uint64_t kEventOverhead = 512;

// An event the store refused is the agent's to fix, so it is not sent again;
// a store that could not write at all is worth a retry.
intake::KeepResult NotStored(store::StoreStatus status, const std::string& error)
{
    const std::string why = text::OneLine(error, 200);
    // The two labels and statuses keep apart what sending again cannot help and what it may.
    if (status.kind() == store::StoreStatus::kRefused) {
        return {400, "the store refused the report: " + why, "store-refused"};
    }
    return {503, "the store cannot take the report now: " + why, "store-failed"};
}

// A blob that could not be written: a full disk, or another failure.
intake::KeepResult CannotKeepFile(store::BlobStore::PutResult put, const std::string& error)
{
    // Both answers are 503; the label and the text tell them apart.
    if (put == store::BlobStore::PutResult::kDiskFull) {
        return {503, "the store's disk is full", "disk-full"};
    }
    return {503, "the store cannot keep the file: " + error, "store-failed"};
}

}  // namespace

StoreSink::StoreSink(store::StoreWriter& writer, store::BlobStore& blobs, StoreSinkOptions options)
    : m_writer(writer), m_blobs(blobs), m_options(options)
{
}

void StoreSink::Keep(intake::AcceptedReport report, std::function<void(intake::KeepResult)> done)
{
    intake::KeepResult result;
    try {
        // Submit copies done into the completion, so this one is still usable for an answer given
        // here.
        result = Submit(report, done);
    } catch (const std::bad_alloc&) {
        result = {503, "out of memory", "out-of-memory"};
    }
    // 0: submitted, done runs when the transaction has ended.
    if (result.status != 0) {
        // Status 0 must not be answered here, or the caller would hear twice.
        done(std::move(result));
    }
}

intake::KeepResult StoreSink::Submit(intake::AcceptedReport& report,
                                     const std::function<void(intake::KeepResult)>& done)
{
    // Turned away before a blob is begun or quota is taken, so there is nothing to undo.
    if (!report.check.ok) {
        return {400, report.check.reason};
    }
    const bool fileReport = report.check.type == records::RecordType::kFile;
    records::Arrival arrival;
    arrival.receivedMs = report.receivedMs;
    arrival.peer = report.peer;
    arrival.bodySize = static_cast<int64_t>(report.bodySize);

    // A file report's content goes straight into a temporary blob file as
    // it is inflated; the file goes again unless it is committed below.
    store::BlobStore::Writer blob;
    intake::FileContent file;
    if (fileReport) {
        std::string error;
        const store::BlobStore::PutResult begun = m_blobs.Begin(blob, error);
        if (begun != store::BlobStore::PutResult::kStored) {
            return CannotKeepFile(begun, error);
        }
        std::string& head = arrival.contentHead;
        file = intake::StreamFileContent(
            report.record, m_options.maxInflated, [&blob, &head](const char* data, size_t size) {
                // Collects the first kContentHead bytes across chunks. If the head lacks 3 bytes
                // and a chunk brings 100, it takes 3, while the blob still gets all 100.
                if (head.size() < records::kContentHead) {
                    head.append(data, std::min(size, records::kContentHead - head.size()));
                }
                return blob.Write(data, size);
            });
        // The disk's failure comes before the content's: a write that failed is the server's
        // trouble and gets a 503, not a 400.
        if (blob.failed()) {
            return CannotKeepFile(blob.failure(error), error);
        }
        if (!file.ok()) {
            return {400, file.message};
        }
        // The hash must be known before NormaliseRecord, which is given the arrival, and before
        // PathOf below; the commit itself can wait until the record has proved usable.
        if (!blob.Finish(arrival.blobSha256, error)) {
            return CannotKeepFile(store::BlobStore::PutResult::kFailed, error);
        }
        arrival.blobSize = static_cast<int64_t>(file.size);
    }
    const std::string client = AddressOfPeer(report.peer);
    // A content of 2000 bytes with a plain size of 700 reserves 2000 + 700 + 512 = 3212. For other
    // kinds file.size is still 0.
    const uint64_t bytes = file.size + report.plainSize + kEventOverhead;
    StorageQuota* quota = m_options.quota;
    // The quota is optional; without one no bound is applied and nothing has to be released.
    if (quota != nullptr) {
        const QuotaVerdict verdict = quota->Reserve(client, bytes, file.size);
        if (verdict.status != 0) {
            return {verdict.status, verdict.reason};
        }
    }
    // Every refusal from here to the end must go through this, or the client would go on paying
    // for a report that was not kept. Earlier returns have reserved nothing.
    const auto refuse = [&](int status, const std::string& message) {
        if (quota != nullptr) {
            quota->Release(client, bytes);
        }
        return intake::KeepResult{status, message};
    };

    model::Event event;
    std::string reason;
    // Runs before the commit, so a record that cannot be normalised leaves no committed blob
    // behind.
    if (!records::NormaliseRecord(report.record, report.check, arrival, event, reason)) {
        return refuse(400, reason);
    }
    if (fileReport) {
        std::string error;
        const store::BlobStore::PutResult put = blob.Commit(error);
        if (put != store::BlobStore::PutResult::kStored) {
            intake::KeepResult refused = CannotKeepFile(put, error);
            // Called for the release alone. Its result is dropped because it carries no label,
            // while refused has "disk-full" or "store-failed".
            refuse(refused.status, refused.message);
            return refused;
        }
    }
    // Has to come before Submit, which takes the event over.
    grouping::GroupEvent(event);

    // The lines are made here, while the record is at hand; they are
    // written once the report is stored.
    KeptLines lines = LinesOf(report, m_blobs.PathOf(arrival.blobSha256), file.size);
    // Gets the same client and bytes that were reserved, so that a failed transaction can give
    // back exactly that much. For reports other than files the path and size passed to LinesOf go
    // unused by the line makers.
    auto completion = Completion(std::move(lines), client, bytes, done);
    if (!m_writer.Submit(std::move(event), std::move(completion))) {
        intake::KeepResult busy = refuse(503, "the store is busy");
        // refuse fills in only status and message, so the label is added afterwards.
        busy.label = "store-busy";
        return busy;
    }
    return {0, ""};
}

// Formats a line only when there is somewhere to write it; otherwise its string stays empty, and
// Announce makes the same tests before using it.
StoreSink::KeptLines StoreSink::LinesOf(const intake::AcceptedReport& report,
                                        const std::string& blobPath, size_t savedSize) const
{
    const std::string received = UtcTimestamp(report.receivedMs);
    KeptLines lines;
    if (m_options.journal != nullptr) {
        lines.journal = JournalLine(received, report.peer, report.bodySize, report.record,
                                    report.check.type, blobPath, savedSize);
    }
    if (m_options.operatorLog != nullptr) {
        lines.human = HumanLine(received, report.peer, report.bodySize, report.record,
                                report.check.type, blobPath, savedSize);
    }
    return lines;
}

// The callback owns copies of all it needs from the report, which may be gone when it runs. It
// also holds this, so the sink must outlive the reports it has submitted.
store::StoreWriter::Done StoreSink::Completion(KeptLines lines, const std::string& client,
                                               uint64_t bytes,
                                               std::function<void(intake::KeepResult)> done)
{
    return [this, done = std::move(done), lines = std::move(lines), client, bytes](
               const model::Event& stored, store::StoreStatus status, const std::string& error) {
        // Only here is a queued report's reservation returned; for a stored one it stays, as the
        // bytes are now in use.
        if (!status.stored()) {
            if (m_options.quota != nullptr) {
                m_options.quota->Release(client, bytes);
            }
            done(NotStored(status, error));
            return;
        }
        // Comes before done, so the lines have been handed on by the time the caller hears 200.
        Announce(stored, lines);
        done({200, "accepted " + std::string(model::EventKindName(stored.kind)) + " report",
              model::EventKindName(stored.kind)});
    };
}

void StoreSink::Announce(const model::Event& stored, const KeptLines& lines)
{
    if (m_options.journal != nullptr) {
        std::string ignored;
        // A failed append does not change the answer: the report is in the store by now, and an
        // error would invite the agent to send it again.
        m_options.journal->Append(lines.journal, ignored);
    }
    if (m_options.operatorLog != nullptr) {
        // The issue is added only here because the number is read from the stored event, not from
        // the one that was submitted.
        m_options.operatorLog->Line(lines.human + " issue=" + std::to_string(stored.issueId));
    }
    // An empty std::function would throw when called, so the hook is optional.
    if (m_options.stored) {
        m_options.stored(stored);
    }
}

}  // namespace ingest

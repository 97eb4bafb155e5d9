#pragma once

// The JSON-lines journal the journal's sink appends to.

#include <cstdint>
#include <mutex>
#include <string>

namespace ingest {

// A JSON-lines file, one line per accepted report. Append returns only once
// the line is on disk (fdatasync), so a reply 200 may follow; a line that
// cannot be written whole is cut off again, so the next one never merges
// into a fragment. Lines are written under one mutex: never interleaved.
class ReportJournal {
public:
    ReportJournal() = default;
    ~ReportJournal();
    ReportJournal(const ReportJournal&) = delete;
    ReportJournal& operator=(const ReportJournal&) = delete;

    // Opens (creates, mode 0600) path for appending; refuses a symbolic
    // link. A file that does not end in a line break (a writer killed
    // midway) is cut back to its last whole line; repaired says how many
    // bytes went.
    bool Open(const std::string& path, std::string& error, uint64_t* repaired = nullptr);

    // errorNumber: errno of the failure (ENOSPC, EIO, ...), 0 otherwise.
    bool Append(const std::string& jsonLine, std::string& error, int* errorNumber = nullptr);

    const std::string& path() const { return m_path; }
    uint64_t size() const;

    // Beside a store, the journal is a copy for scripts and the store is
    // what a 200 promises: its lines need not wait for the disk.
    void SetSyncEachLine(bool sync) { m_syncEachLine = sync; }

private:
    mutable std::mutex m_mutex;
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_path;
    bool m_syncEachLine = true;
};

}  // namespace ingest

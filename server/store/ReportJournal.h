#pragma once

#include <cstdio>
#include <mutex>
#include <string>

// DIR/reports.jsonl, one JSON line per accepted report, and the matching
// human line on an output stream. Both are written and flushed under one
// mutex, so concurrent requests never interleave and a reply that follows
// Append finds its line on disk.
class ReportJournal {
public:
    ReportJournal() = default;
    ~ReportJournal();
    ReportJournal(const ReportJournal&) = delete;
    ReportJournal& operator=(const ReportJournal&) = delete;

    // Opens (creates, mode 0600) path for appending; refuses a symbolic link.
    bool Open(const std::string& path, std::FILE* humanOut, std::string& error);

    bool Append(const std::string& jsonLine, const std::string& humanLine, std::string& error);

    const std::string& path() const { return m_path; }

private:
    std::mutex m_mutex;
    int m_fd = -1;
    std::FILE* m_humanOut = nullptr;
    std::string m_path;
};

#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "FileStore.h"
#include "ReportDecoder.h"
#include "ReportJournal.h"

struct IntakeResult {
    int status = 500;     // the HTTP status to answer
    std::string message;  // one line for the reply body and the operator
};

// What the receiver does with one request body, apart from HTTP: decode it,
// save a file report's content, journal the report. Safe to call from
// several threads at once.
class ReportIntake {
public:
    ReportIntake(std::string payloadKey, FileStore& files, ReportJournal& journal,
                 size_t maxInflated = report_decoder::kMaxInflatedSize);

    IntakeResult Accept(const std::string& body, const std::string& peer);

private:
    std::string m_payloadKey;
    FileStore& m_files;
    ReportJournal& m_journal;
    size_t m_maxInflated;
};

// The journal line: time received, peer, body size, kind, and the record as
// sent; a file report's "logdata" is replaced by "saved_file" and
// "saved_size" where it stood.
std::string JournalLine(const std::string& received, const std::string& peer, size_t bodySize,
                        const rapidjson::Value& record, const std::string& savedFile,
                        size_t savedSize);

// The time in UTC as 2024-05-01T12:00:00.123Z.
std::string UtcTimestampNow();

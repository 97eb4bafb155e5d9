#pragma once

// What the database itself can do with the rows a report adds, with no
// server around it: the reference the ingestion figures are read against.

#include <cstdint>
#include <string>
#include <vector>

// One report's rows as the ingestion benchmark's texts group: its event,
// and the keys of its issue, host, hour and client version.
struct RawReport {
    std::string fingerprint;
    std::string app;
    std::string title;
    std::string hostKey;
    std::string hostIp;
    std::string clientVersion;
    std::string record;
    int64_t code = 0;
};

// The reports of texts 0 … count - 1 of the ingestion benchmark.
std::vector<RawReport> RawReports(int count);

struct RawFigures {
    double eventsOnly = 0;      // reports/s writing the event row alone
    double withAggregates = 0;  // reports/s adding its issue, host, hour and version rows
};

// Into a fresh SQLite store in directory (the server's schema, WAL,
// synchronous=FULL): transactions of batch reports each, one statement per
// row, each commit synced before the next begins. Each figure is measured
// for seconds; false with why when the database could not be used.
bool RawSqlite(const std::string& directory, const std::vector<RawReport>& reports, int batch,
               double seconds, RawFigures& figures, std::string& error);

// Into the PostgreSQL store at url (its schema made already): connections
// clients, each committing one report per transaction in one round trip.
bool RawPostgres(const std::string& url, const std::vector<RawReport>& reports, int connections,
                 double seconds, RawFigures& figures, std::string& error);

#pragma once

// The events' tables by day: which exist, making those a batch needs, and
// taking a span of the oldest events away with their share of the figures.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace store::postgres {

class PgConnection;
class PgParams;

// The day an event received at ms falls in (days since the epoch, UTC).
int64_t DayOf(int64_t ms);

// The days of the given times that are not in known, each once.
std::vector<int64_t> MissingDays(const std::vector<int64_t>& times, const std::set<int64_t>& known);

// Makes the day's table of each of the times where there is none, in the
// transaction open on connection; servers doing so at once take turns.
bool MakeDayTables(PgConnection& connection, const std::vector<int64_t>& times, std::string& error);

// One table of the events: received_ms in [lowMs, highMs).
struct DayTable {
    std::string name;
    int64_t lowMs = 0;
    int64_t highMs = 0;
};

// The events' tables, oldest first.
bool ListDayTables(PgConnection& connection, std::vector<DayTable>& tables, std::string& error);

// The events received in [fromMs, toMs), all in table, taken away: their
// share of the issues' and hosts' figures first, then the rows (the whole
// table when dropTable). Nothing older than fromMs may be left in the
// store: what remains is newer, so no last-seen time moves. Writers into
// that table wait meanwhile; the lock waits are bounded by lockMs. issues
// and blobs: what the events referred to; removed: how many went.
struct RemovedSpan {
    std::vector<int64_t> issues;
    std::vector<std::string> blobs;
    int64_t removed = 0;
};
bool RemoveSpan(PgConnection& connection, const DayTable& table, int64_t fromMs, int64_t toMs,
                bool dropTable, int lockMs, RemovedSpan& span, std::string& error);

// Where a span of at most rows of the oldest events in [fromMs, toMs) ends
// (exclusive): toMs when fewer are left. Always past fromMs.
bool SpanEnd(PgConnection& connection, int64_t fromMs, int64_t toMs, int64_t rows, int64_t& endMs,
             std::string& error);

// The ids as one array value for "= ANY(...)", worked out once per
// statement (a cast of a bound text is otherwise done again for each row
// a scan tests).
std::string IdList(PgParams& params, const std::vector<int64_t>& ids);

// The hour an event counts in, as SQL over the column (store::FloorTo).
std::string HourOf(const std::string& column);

}  // namespace store::postgres

// Queries over a large store: fills a store with N events (1,000,000 by
// default) spread over 30 days, 10,000 fingerprints of skewed frequency and
// 1,000 hosts, then times what the commands and the console ask: the issue
// list in each of its shapes (every filter, every sort, a range, a host, a
// far page, the query language's terms and full-text search; the
// console's list with its trends), each beside its target,
// one issue's events, hourly counts. Also the store's size per event.
//
// The store is SQLite in DIR (a temporary directory without --out); with
// --postgres a PostgreSQL server of the benchmark's own, with --store URL
// an existing database (its blobs in DIR). The benchmark's own database
// goes when it ends, --keep or not.
//
// usage: vexil_store_query_bench [--events N] [--out DIR] [--keep]
//                                [--postgres | --store URL]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PostgresConnection.h"
#include "PostgresServer.h"
#include "Queries.h"
#include "Store.h"

namespace {

// A 64-bit constant, so that 30 * kDayMs = 2,592,000,000 is computed in 64 bits; that product
// would overflow a 32-bit int.
constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int kIssues = 10000;
constexpr int kHosts = 1000;

// Wall-clock milliseconds since the epoch, the scale of receivedMs and of the time filters.
// Durations are taken with Seconds instead.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses the steady clock, so a change of the system time during a run cannot distort a measurement.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Draws an issue number and a host number and derives almost everything else from them: kind, app,
// code, title and fingerprint follow the issue; address, UUID and version follow the host. Events
// of one issue therefore agree in all that identifies it, while the time, the peer's port and the
// number in the logged path vary. spanMs must be above zero, since it is used as a divisor.
model::Event MakeEvent(std::mt19937_64& random, int64_t nowMs, int64_t spanMs)
{
    // Skewed: a few issues take most events, as in a fleet.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Cubing a uniform draw pushes it towards 0: a draw of 0.5 gives 0.125 * 10000 = issue 1250,
    // so half of the events fall on the first eighth of the issues. Issue 0 alone takes every draw
    // below about 0.046. The final modulo keeps the number in range even if rounding makes the
    // draw 1.0.
    const int issue = static_cast<int>(std::pow(unit(random), 3.0) * kIssues) % kIssues;
    const int host = static_cast<int>(random() % kHosts);
    // Indexed by issue % 6, so the repeated entries are weights: three of six issue numbers are
    // errors, and one each is a crash, a kill-self and a last-log.
    static const model::EventKind kinds[] = {
        model::EventKind::kError, model::EventKind::kError,    model::EventKind::kError,
        model::EventKind::kCrash, model::EventKind::kKillSelf, model::EventKind::kLastLog};
    model::Event event;
    // Goes back between 0 and spanMs - 1 milliseconds, so no event lies in the future. The span is
    // cast to unsigned to match the generator's type.
    event.receivedMs = nowMs - static_cast<int64_t>(random() % static_cast<uint64_t>(spanMs));
    // Splitting by 250 keeps both octets valid for all 1000 hosts: host 507 becomes 10.1.2.7. The
    // port is the digit 4 followed by one to four random digits, so at most 49999.
    event.peer = "10.1." + std::to_string(host / 250) + "." + std::to_string(host % 250) + ":4" +
                 std::to_string(random() % 10000);
    event.kind = kinds[issue % 6];
    event.app = "vexil-agent-" + std::to_string(issue % 7);
    event.hostIp = "10.1." + std::to_string(host / 250) + "." + std::to_string(host % 250);
    // Adding the host to a twelve-digit base gives a last UUID group of constant length without
    // padding: host 7 ends in 100000000007. main filters by exactly that UUID, so a change of this
    // format must be made there too.
    event.hostUuid = "4c4c4544-0042-3510-8052-" + std::to_string(100000000000 + host);
    // Three versions, 7.1.0.1000 to 7.1.0.1002. The version query in main asks for the highest
    // one, which 333 of the 1000 hosts run.
    event.clientVersion = "7.1.0." + std::to_string(1000 + host % 3);
    event.hasCode = true;
    event.code = issue % 40;
    // The issue number makes the title unique per issue, although only 40 codes exist. The literal
    // <n> stands where the record below has a random number, so the title stays the same for all
    // events of an issue.
    event.title = "error " + std::to_string(event.code) + ": scanner " + std::to_string(issue) +
                  ": cannot open /var/lib/vexil/q/<n>.bin";
    char fingerprint[65];
    // 64 hex digits and the terminator fill the 65 bytes exactly. Issue 255 gives 62 zeros and
    // then ff, so different issue numbers cannot share a fingerprint.
    std::snprintf(fingerprint, sizeof fingerprint, "%064x", issue);
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    // The JSON is joined by hand without escaping. That holds because each inserted value consists
    // of fixed text, digits, dots and dashes; a value with a quote or backslash would need
    // escaping first.
    event.record = R"({"type":"err_log","vm_id":"","app_name":")" + event.app +
                   R"(","identity_ip":")" + event.hostIp + R"(","error_no":)" +
                   std::to_string(event.code) + R"(,"app_version":")" + event.clientVersion +
                   R"(","logdata":"scanner )" + std::to_string(issue) +
                   ": cannot open /var/lib/vexil/q/" + std::to_string(random() % 100000) +
                   R"(.bin","uuid":")" + event.hostUuid + R"("})";
    // Worked out from the record's length, as no request body is built here: a record of 300 bytes
    // counts as 2 * (29 + 300) + 23 = 681.
    event.bodySize = static_cast<int64_t>(2 * (29 + event.record.size()) + 23);
    return event;
}

// All three are milliseconds. The median is what gets compared with a target, so a single slow run
// does not decide the result.
struct Timing {
    double median = 0;
    double best = 0;
    double worst = 0;
};

// Runs the query seven times in a row and counts every run, including the first, which may find
// colder caches. A query that returns false ends the whole process with status 1, so a printed
// timing always rests on seven successful runs.
Timing Time(const std::function<bool()>& query)
{
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!query()) {
            std::fprintf(stderr, "a query failed\n");
            std::exit(1);
        }
        runs.push_back(Seconds(start) * 1000);
    }
    std::sort(runs.begin(), runs.end());
    // Relies on the sort above: index 7 / 2 = 3 is the fourth of seven values, and the ends are
    // the fastest and slowest runs.
    return {runs[runs.size() / 2], runs.front(), runs.back()};
}

// Returns the first three fields of /proc/loadavg as text, or an empty string when the file cannot
// be read. It is printed at the start and the end, to show whether other work may have disturbed
// the timings.
std::string LoadAverage()
{
    std::string text;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, file) != nullptr) {
            text = line;
        }
        std::fclose(file);
    }
    // The 1, 5 and 15 minute figures.
    size_t end = 0;
    // Finds the third space. After the first round the search starts one past the last hit, or it
    // would find the same space again: for "0.10 0.20 0.30 1/200 77" end becomes 4, 9 and 14, and
    // the cut leaves "0.10 0.20 0.30".
    for (int field = 0; field < 3 && end != std::string::npos; ++field) {
        end = text.find(' ', end + (field == 0 ? 0 : 1));
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

// What the database holds on disk: tables, indexes and their free space.
int64_t PostgresBytes(const std::string& url)
{
    std::string error;
    std::unique_ptr<store::postgres::PgConnection> connection =
        store::postgres::PgConnection::Open(url, error);
    store::postgres::PgResult rows;
    // The null check comes first, so that Run is not called on a connection that failed to open.
    if (connection == nullptr || !connection->Run("SELECT pg_database_size(current_database())",
                                                  store::postgres::PgParams(), &rows, error)) {
        std::fprintf(stderr, "cannot read the database's size: %s\n", error.c_str());
        // An unreadable size does not stop the benchmark: it goes on and reports 0 bytes.
        return 0;
    }
    return store::postgres::PgInt(rows, 0, 0);
}

}  // namespace

// Exits with 2 for wrong usage and with 1 when the database, the store, the fill or a timed query
// fails. A missed target is only printed and leaves the status at 0.
int main(int argc, char** argv)
{
    int64_t events = 1000000;
    std::string out;
    bool keep = false;
    bool postgres = false;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails its test here and ends in the usage
        // message. A value that is not a number reads as 0, and then nothing is filled.
        if (arg == "--events" && i + 1 < argc) {
            events = std::atoll(argv[++i]);
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--postgres") {
            postgres = true;
        } else if (arg == "--store" && i + 1 < argc) {
            url = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: vexil_store_query_bench [--events N] [--out DIR] [--keep] "
                         "[--postgres | --store URL]\n");
            return 2;
        }
    }
    // The benchmark's own server overwrites url further down, so a URL given as well would be
    // silently ignored.
    if (postgres && !url.empty()) {
        std::fprintf(stderr, "--postgres starts its own database: no --store with it\n");
        return 2;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vexil-query-bench-XXXXXX";
    // Recorded before out receives the temporary path. The cleanup at the end depends on it: a
    // directory named with --out is not removed.
    const bool temporary = out.empty();
    if (temporary) {
        out = ::mkdtemp(pattern);
    }
    std::error_code ignored;
    std::filesystem::create_directories(out, ignored);
    std::printf("load average %s at the start\n", LoadAverage().c_str());
    // Declared before the store, so that on an early return the store is destroyed first, while
    // its database server still exists.
    std::unique_ptr<PostgresServer> database;
    if (postgres) {
        database = std::make_unique<PostgresServer>();
        if (!database->ok()) {
            std::fprintf(stderr, "%s\n", database->error().c_str());
            return 1;
        }
        // From here on the benchmark's own server is treated like one given with --store; an empty
        // url means SQLite.
        url = database->url();
    }
    store::StoreOptions options;
    options.location = url.empty() ? out + "/store" : url;
    options.blobDirectory = url.empty() ? "" : out + "/blobs";
    std::string error;
    std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    if (store == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // One instant serves both the fill and the filters below, so the 7-day range covers the same
    // part of freshly generated data however long the fill takes.
    const int64_t now = NowMs();
    store::StoreStats stats;
    store->Stats(stats, error);
    // A store that already holds enough events is used as it is, and a smaller one is only topped
    // up: with 400,000 present and 1,000,000 asked for, 600,000 are added.
    if (stats.events < events) {
        // The fixed seed makes the same build draw the same sequence in each run; only the times
        // shift with now. A top-up starts this sequence again from its beginning.
        std::mt19937_64 random(42);
        const auto start = std::chrono::steady_clock::now();
        std::vector<model::Event> batch;
        for (int64_t i = stats.events; i < events; ++i) {
            batch.push_back(MakeEvent(random, now, 30 * kDayMs));
            // The second condition flushes the incomplete last batch: 12,000 events go in as 5000,
            // 5000 and 2000.
            if (batch.size() == 5000 || i + 1 == events) {
                if (!store->Append(batch, error)) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 1;
                }
                batch.clear();
            }
        }
        const double elapsed = Seconds(start);
        std::printf("filled %lld events in %.1f s (%.0f events/s in batches of 5000)\n",
                    static_cast<long long>(events - stats.events), elapsed,
                    static_cast<double>(events - stats.events) / elapsed);
    }
    // Read again because the fill changed the counts; the first reading only decided how much to
    // add.
    store->Stats(stats, error);
    // For SQLite this is the size of reports.db alone, without any other file beside it. With the
    // error code passed, a failure yields -1 here and does not throw.
    const int64_t fileBytes = url.empty() ? static_cast<int64_t>(std::filesystem::file_size(
                                                options.location + "/reports.db", ignored))
                                          : PostgresBytes(url);
    std::printf(
        "store: %lld events, %lld issues, %lld hosts; %s %lld bytes, "
        "%.0f bytes per event\n",
        static_cast<long long>(stats.events), static_cast<long long>(stats.issues),
        static_cast<long long>(stats.hosts), url.empty() ? "reports.db" : "the database",
        static_cast<long long>(fileBytes),
        static_cast<double>(fileBytes) / static_cast<double>(std::max<int64_t>(1, stats.events)));

    store::IssueFilter week;
    week.sinceMs = now - 7 * kDayMs;
    store::IssueFilter weekByCount = week;
    weekByCount.sort = "count";
    // The UUID that MakeEvent gives to host number 7.
    const std::string host = "4c4c4544-0042-3510-8052-100000000007";
    store::IssuePage page;
    store->ListIssues(weekByCount, page, error);
    // The first row when sorted by count is the issue with the most events of the week. If the
    // page is empty, id 1 is used, so that the event query below still has an id to ask for.
    const int64_t busiest = page.issues.empty() ? 1 : page.issues.front().id;

    // Each shape of the issue list, as `vexil-report issues` and the
    // console ask it, and its target in ms (the host filter's on
    // PostgreSQL is 50 ms).
    const bool onPostgres = !url.empty();
    const double kListTarget = 20;
    const double kCountTarget = 100;
    const double kSearchTarget = 200;
    const double hostTarget = onPostgres ? 50 : kListTarget;
    // Takes the filter by value, so each table entry changes its own copy and week and weekByCount
    // stay as they are. Passing {} starts from the default filter.
    const auto with = [](store::IssueFilter filter,
                         const std::function<void(store::IssueFilter&)>& set) {
        set(filter);
        return filter;
    };
    // The text is only a label and the filter beside it is what runs, so both must be changed
    // together. H and A in the labels stand for the host and app set in the filter.
    const struct {
        const char* what;
        store::IssueFilter filter;
        double targetMs;
    } shapes[] = {
        {"issues (50 newest)", store::IssueFilter(), kListTarget},
        {"issues --since 7d", week, kListTarget},
        {"issues --since 7d --sort count", weekByCount, kCountTarget},
        {"issues --sort count", with({}, [](auto& f) { f.sort = "count"; }), kCountTarget},
        {"issues --sort hosts", with({}, [](auto& f) { f.sort = "hosts"; }), kListTarget},
        {"issues --sort first_seen --order asc",
         with({},
              [](auto& f) {
                  f.sort = "first_seen";
                  f.descending = false;
              }),
         kListTarget},
        {"issues --kind crash", with({}, [](auto& f) { f.kind = "crash"; }), kListTarget},
        {"issues --app vexil-agent-3", with({}, [](auto& f) { f.app = "vexil-agent-3"; }),
         kListTarget},
        {"issues --status open", with({}, [](auto& f) { f.status = "open"; }), kListTarget},
        {"issues --text 'scanner 12'", with({}, [](auto& f) { f.text = "scanner 12"; }),
         kListTarget},
        {"issues --host H", with({}, [&](auto& f) { f.host = host; }), hostTarget},
        {"issues --since 7d --host H", with(week, [&](auto& f) { f.host = host; }), hostTarget},
        {"issues --since 7d --host H --sort count",
         with(weekByCount, [&](auto& f) { f.host = host; }), kCountTarget},
        {"issues --since 7d --kind crash --sort count",
         with(weekByCount, [](auto& f) { f.kind = "crash"; }), kCountTarget},
        {"issues --since 7d --app A --status open",
         with(week,
              [](auto& f) {
                  f.app = "vexil-agent-3";
                  f.status = "open";
              }),
         kListTarget},
        {"issues --offset 5000 (page 101)", with({}, [](auto& f) { f.offset = 5000; }),
         kListTarget},
        {"issues --since 7d --offset 5000", with(week, [](auto& f) { f.offset = 5000; }),
         kListTarget},
        // The query language's conditions.
        {"--query 'kind:crash,kill-self'",
         with({},
              [](auto& f) {
                  f.kinds = {"crash", "kill-self"};
              }),
         kListTarget},
        {"--query 'app:VEXIL-agent-3*'", with({}, [](auto& f) { f.appPattern = "VEXIL-agent-3*"; }),
         kListTarget},
        {"--query 'version:>=7.1.0.1002'",
         with({},
              [](auto& f) {
                  f.versionBounds = {{">=", "7.1.0.1002"}};
              }),
         kListTarget},
        {"--query 'is:unresolved last-seen:<24h'",
         with({},
              [&](auto& f) {
                  f.states = {"unresolved"};
                  // An age below 24 hours means a time after now minus one day, so the condition
                  // becomes a lower bound.
                  f.lastSeenFromMs = now - kDayMs;
              }),
         kListTarget},
        {"--query 'first-seen:>7d has:dump'",
         with({},
              [&](auto& f) {
                  // The opposite direction: first seen more than seven days ago means before that
                  // instant, so this is an upper bound.
                  f.firstSeenBeforeMs = now - 7 * kDayMs;
                  f.hasDump = true;
              }),
         kListTarget},
        // Full text: a rare word, a phrase, a word of every issue ranked.
        {"--query 'scanner 1234' (words, ranked)",
         with({},
              [](auto& f) {
                  f.words = {"scanner", "1234"};
                  f.sort = "relevance";
              }),
         kSearchTarget},
        {"--query '\"cannot open\"' (every issue, ranked)",
         with({},
              [](auto& f) {
                  // A phrase is one element containing a space, whereas the case above passes two
                  // separate words. Every generated title contains these words, so the ranking has
                  // to deal with all generated issues.
                  f.words = {"cannot open"};
                  f.sort = "relevance";
              }),
         kSearchTarget},
        {"--query 'cannot' --sort count",
         with({},
              [](auto& f) {
                  f.words = {"cannot"};
                  f.sort = "count";
              }),
         kSearchTarget},
        {"--query 'kind:crash cannot' --since 7d",
         with(week,
              [](auto& f) {
                  f.kinds = {"crash"};
                  f.words = {"cannot"};
                  f.sort = "relevance";
              }),
         kSearchTarget},
    };
    // The console's list: the same store query and the page's 14-day trends.
    const struct {
        const char* what;
        query::Parameters parameters;
        double targetMs;
    } console[] = {
        {"/api/issues", {}, kListTarget},
        {"/api/issues?since=7d", {{"since", "7d"}}, kListTarget},
        {"/api/issues?since=7d&sort=count", {{"since", "7d"}, {"sort", "count"}}, kCountTarget},
        {"/api/issues?host=H", {{"host", host}}, hostTarget},
        {"/api/issues?query=kind:error app:vexil* scanner",
         {{"query", "kind:error app:vexil* scanner"}},
         kSearchTarget},
    };
    std::printf("%-48s %10s %10s %10s %10s\n", "issue list", "median ms", "best ms", "worst ms",
                "target ms");
    const auto report = [](const char* what, const Timing& timing, double targetMs) {
        // The comparison uses the unrounded median and is strict: 19.96 against 20 prints as 20.0
        // and is met, while exactly 20 is missed.
        std::printf("%-48s %10.1f %10.1f %10.1f %10.0f %s\n", what, timing.median, timing.best,
                    timing.worst, targetMs, timing.median < targetMs ? "met" : "MISSED");
    };
    for (const auto& shape : shapes) {
        // Each run writes its rows into the shared page, so after this loop it holds the result of
        // the last shape.
        report(shape.what, Time([&] { return store->ListIssues(shape.filter, page, error); }),
               shape.targetMs);
    }
    for (const auto& request : console) {
        const Timing timing = Time([&] {
            query::IssueListing listing;
            // The clock is read anew for every run, as for a live request, while the store filters
            // above keep the fixed now. The 14 is the number of trend days.
            return query::ListIssues(*store, request.parameters, NowMs(), 14, listing).ok();
        });
        report(request.what, timing, request.targetMs);
    }
    // The loop over the shapes has overwritten page. The trend query below takes its ids from it,
    // so it is filled again with the week's busiest issues.
    store->ListIssues(weekByCount, page, error);

    // These have no targets and are only reported. The lambdas capture by reference and run in the
    // loop below, so page must not change in between.
    const struct {
        const char* what;
        std::function<bool()> query;
    } queries[] = {
        {"events --issue N (50 newest of the busiest)",
         [&] {
             // Only the issue is set; how many events come back, and in what order, is left to the
             // filter's defaults.
             store::EventFilter filter;
             filter.issueId = busiest;
             std::vector<model::Event> found;
             return store->ListEvents(filter, found, error);
         }},
        {"counts per hour, all issues, 7 days",
         [&] {
             std::vector<store::Bucket> buckets;
             return store->Counts(0, "hour", now - 7 * kDayMs, 0, buckets, error);
         }},
        {"14-day trend of 50 issues",
         [&] {
             std::vector<int64_t> ids;
             for (const store::IssueRow& row : page.issues) {
                 ids.push_back(row.id);
             }
             std::map<int64_t, std::vector<int64_t>> trend;
             return store->DailyTrend(ids, 14, now, trend, error);
         }},
        {"stats", [&] { return store->Stats(stats, error); }},
    };
    std::printf("%-48s %10s %10s %10s\n", "query", "median ms", "best ms", "worst ms");
    for (const auto& q : queries) {
        const Timing timing = Time(q.query);
        std::printf("%-48s %10.1f %10.1f %10.1f\n", q.what, timing.median, timing.best,
                    timing.worst);
    }

    // The command an operator types, as a whole process, when it exists.
    const std::string where = url.empty() ? "--out '" + options.location + "'"
                                          : "--store '" + url + "' --blobs '" + out + "/blobs'";
    // Both elements must be std::string for the braced list to have one deducible type, hence the
    // explicit conversion of the first.
    for (const std::string& filters : {std::string("--since 7d"), "--host " + host}) {
        // The quotes keep the shell from splitting a path or URL. The measured time includes
        // starting the shell and the process, but no terminal output, as that is discarded. This
        // process still has the store open meanwhile.
        const std::string command = std::string(VEXIL_REPORT_BIN) + " issues " + where + " " +
                                    filters + " > /dev/null 2>&1";
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int status = std::system(command.c_str());
            // A single failing run discards the earlier ones, and the empty list then serves as
            // the sign that the command is unavailable. That also ends the outer loop, so the
            // second filter is not tried.
            if (status != 0) {
                runs.clear();
                break;
            }
            runs.push_back(Seconds(start) * 1000);
        }
        if (runs.empty()) {
            std::printf("vexil-report issues: not available in this build\n");
            break;
        }
        std::sort(runs.begin(), runs.end());
        // The third character tells the two filters apart: s in --since, h in --host. The host
        // form gets a short label because the full UUID would overflow the 48-character column.
        const std::string what = "vexil-report issues " +
                                 (filters[2] == 's' ? filters : std::string("--host H")) +
                                 " (whole process)";
        std::printf("%-48s %10.1f %10.1f %10.1f\n", what.c_str(), runs[runs.size() / 2],
                    runs.front(), runs.back());
    }
    std::printf("load average %s at the end\n", LoadAverage().c_str());
    // The order matters: the store lets go of its database before the server is stopped, and both
    // are finished before the directory is deleted.
    store.reset();
    database.reset();
    if (temporary && !keep) {
        std::filesystem::remove_all(out, ignored);
    }
    return 0;
}

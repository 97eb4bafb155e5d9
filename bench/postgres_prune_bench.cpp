// Retention on PostgreSQL over a large store: fills a PostgreSQL server of
// the benchmark's own with N events (1,000,000 by default) spread evenly
// over D days (30) up to now, 10,000 fingerprints of skewed frequency from
// 1,000 hosts, then times one pruning pass that keeps R days (20): a third
// of the events go, the day at the cutoff in part. Beside it, what a store
// partitioned by day may make slower: an event found by its id alone, and
// one issue's events in a day. It uses the store's interface alone, so
// that the same program measures a build of any version.
//
// usage: vexil_postgres_prune_bench [--events N] [--days D] [--retain R]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PostgresServer.h"
#include "PostgresStore.h"
#include "TempDir.h"

namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int kIssues = 10000;
constexpr int kHosts = 1000;
// Events per Append call, and with kWriters the stride by which the writers share out the event
// numbers.
constexpr size_t kBatch = 1000;
constexpr int kWriters = 4;

// The wall clock, since events carry times since the epoch; durations are measured by Seconds on
// the steady clock instead.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Fingerprint, title, code, kind and application all follow from the issue number, so two events
// of one issue differ only in host, client version and time.
model::Event MakeEvent(std::mt19937_64& random, int64_t receivedMs)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Cubing a uniform number crowds the events towards low issue numbers: 0.5 gives 0.125 and so
    // issue 1250, which means that half of the events fall on the first eighth of the issues.
    // Issue 0 alone gets about 4.6 percent of them. The modulo keeps the index below kIssues.
    const int issue = static_cast<int>(std::pow(unit(random), 3.0) * kIssues) % kIssues;
    const int host = static_cast<int>(random() % kHosts);
    model::Event event;
    event.receivedMs = receivedMs;
    // Splitting by 250 keeps the last part of the address below 250: host 999 becomes 10.1.3.249.
    event.peer = "10.1." + std::to_string(host / 250) + "." + std::to_string(host % 250) + ":40000";
    event.kind = issue % 5 == 0 ? model::EventKind::kCrash : model::EventKind::kError;
    event.app = "vexil-agent-" + std::to_string(issue % 7);
    event.hostIp = "10.1." + std::to_string(host / 250) + "." + std::to_string(host % 250);
    // The large base keeps the last group at twelve digits for every host number, as the form of a
    // UUID asks.
    event.hostUuid = "4c4c4544-0042-3510-8052-" + std::to_string(100000000000 + host);
    event.clientVersion = "7.1.0." + std::to_string(1000 + host % 3);
    event.hasCode = true;
    event.code = issue % 40;
    event.title = "error " + std::to_string(event.code) + ": scanner " + std::to_string(issue) +
                  ": cannot open /var/lib/vexil/q/<n>.bin";
    // Room for 64 hex digits and the NUL. Issue 255 gives 62 zeros and then ff, so each issue
    // number has a fingerprint of its own.
    char fingerprint[65];
    std::snprintf(fingerprint, sizeof fingerprint, "%064x", issue);
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    // Nothing is escaped: the application name holds only letters, digits and hyphens.
    event.record = R"({"type":"err_log","app_name":")" + event.app + R"(","error_no":)" +
                   std::to_string(event.code) + "}";
    event.bodySize = 300;
    return event;
}

// Takes a copy, since it sorts. With an even count it returns the upper of the two middle values:
// of four, the third smallest. No values give 0.
double Median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Looks at every position and lets the first match win. A name that comes last has no value and
// gives the fallback; text that is not a number gives 0, which main refuses.
int64_t Flag(int argc, char** argv, const char* name, int64_t fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::atoll(argv[i + 1]);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    // Each figure as soon as it is known, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int64_t events = Flag(argc, argv, "--events", 1000000);
    const int64_t days = Flag(argc, argv, "--days", 30);
    const int64_t retain = Flag(argc, argv, "--retain", 20);
    // Retention must be shorter than the span filled, or the pass would have no old events to
    // remove.
    if (events <= 0 || days <= 0 || retain <= 0 || retain >= days) {
        std::fprintf(
            stderr, "usage: vexil_postgres_prune_bench [--events N] [--days D] [--retain R < D]\n");
        return 2;
    }
    PostgresServer::Options options;
    options.sharedBuffers = "256MB";
    PostgresServer server(options);
    if (!server.ok()) {
        std::fprintf(stderr, "PostgreSQL: %s\n", server.error().c_str());
        return 1;
    }
    // Declared before the store, as the server is, so that both outlive it when main returns.
    TempDir blobs;
    std::string error;
    auto store = store::postgres::PostgresStore::Open(server.url(), blobs.path(), error);
    if (store == nullptr) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // Evenly over the days, oldest first, as a fleet reports.
    const int64_t nowMs = NowMs();
    // One reading of the clock serves the fill, the pruning and the final check, so the cutoff
    // does not move with the time the fill takes.
    const int64_t firstMs = nowMs - days * kDayMs;
    // By default 30 days are 2,592,000,000 ms, so a million events lie 2,592 ms apart. The floor
    // of 1 ms keeps the times rising when there are more events than milliseconds.
    const int64_t stepMs = std::max<int64_t>(1, days * kDayMs / events);
    const auto fillStart = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    // Each writer touches only the element of its own number here and in ids, so no lock is
    // needed. Neither outer vector may be resized while the writers run.
    std::vector<int> failures(kWriters, 0);
    std::vector<std::vector<int64_t>> ids(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // A fixed seed per writer repeats the same sequence of issues and hosts in every run,
            // whatever the threads' timing.
            std::mt19937_64 random(static_cast<uint64_t>(w) + 1);
            // The writers take batches in turn: writer 1 has events 1000 to 1999, then 5000 to
            // 5999. Thus all four move through the days together instead of each filling a stretch
            // of its own.
            for (int64_t start = static_cast<int64_t>(w * kBatch); start < events;
                 start += static_cast<int64_t>(kWriters * kBatch)) {
                std::vector<model::Event> batch;
                for (int64_t i = start; i < std::min<int64_t>(events, start + kBatch); ++i) {
                    batch.push_back(MakeEvent(random, firstMs + i * stepMs));
                }
                std::string failure;
                if (!store->Append(batch, failure)) {
                    std::fprintf(stderr, "append: %s\n", failure.c_str());
                    ++failures[w];
                    return;
                }
                // Keeps the first id of each batch for the lookups below. MakeEvent sets no id, so
                // this relies on Append having written it into the batch. By default each writer
                // has 250 batches and so keeps 250 ids.
                if (ids[w].size() < 2000) {
                    ids[w].push_back(batch.front().id);
                }
            }
        });
    }
    // Joining comes before any look at failures or ids, which the writers change without a lock.
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (const int failed : failures) {
        if (failed != 0) {
            return 1;
        }
    }
    const double fillSeconds = Seconds(fillStart);
    // The totals before pruning, against which the check at the end is made.
    store::StoreStats stats;
    if (!store->Stats(stats, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("filled: %lld events, %lld issues, %lld hosts over %lld days in %.1f s\n",
                static_cast<long long>(stats.events), static_cast<long long>(stats.issues),
                static_cast<long long>(stats.hosts), static_cast<long long>(days), fillSeconds);

    // By id alone: what the console's event page and the analysis ask.
    std::vector<int64_t> all;
    // The ids are joined writer by writer, so by default the first 500 are those of writers 0 and
    // 1. As the batches interleave, these still reach over the whole span of days.
    for (const auto& some : ids) {
        all.insert(all.end(), some.begin(), some.end());
    }
    std::vector<double> byId;
    for (size_t i = 0; i < all.size() && i < 500; ++i) {
        model::Event event;
        const auto start = std::chrono::steady_clock::now();
        if (!store->GetEvent(all[i], event, error)) {
            std::fprintf(stderr, "get event: %s\n", error.c_str());
            return 1;
        }
        byId.push_back(Seconds(start) * 1000);
    }
    // The busiest issue's events in one day, newest first.
    store::IssuePage page;
    // One issue, sorted by count: the one whose events are then listed day by day.
    store::IssueFilter top;
    top.sort = "count";
    top.limit = 1;
    if (!store->ListIssues(top, page, error) || page.issues.empty()) {
        std::fprintf(stderr, "issues: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> inDay;
    // At most 30 days are tried, from the oldest on. They are counted from firstMs, not from
    // midnight.
    for (int64_t day = 0; day < days && day < 30; ++day) {
        store::EventFilter filter;
        filter.issueId = page.issues[0].id;
        filter.sinceMs = firstMs + day * kDayMs;
        filter.untilMs = filter.sinceMs + kDayMs;
        filter.byReceived = true;
        filter.limit = 50;
        std::vector<model::Event> found;
        const auto start = std::chrono::steady_clock::now();
        if (!store->ListEvents(filter, found, error)) {
            std::fprintf(stderr, "events: %s\n", error.c_str());
            return 1;
        }
        inDay.push_back(Seconds(start) * 1000);
    }
    std::printf("event by id: median %.2f ms over %zu\n", Median(byId), byId.size());
    std::printf("an issue's events in one day: median %.2f ms over %zu days\n", Median(inDay),
                inDay.size());

    // With the defaults, events 0 to 333,333 are older than the cutoff, so about a third should
    // go.
    store::PrunePolicy policy;
    policy.retainDays = static_cast<int>(retain);
    store::PruneResult result;
    const auto pruneStart = std::chrono::steady_clock::now();
    if (!store->Prune(policy, nowMs, result, error)) {
        std::fprintf(stderr, "prune: %s\n", error.c_str());
        return 1;
    }
    const double pruneSeconds = Seconds(pruneStart);
    store::StoreStats after;
    if (!store->Stats(after, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("prune keeping %lld days: removed %lld events in %.2f s (%lld left, %lld issues)\n",
                static_cast<long long>(retain), static_cast<long long>(result.eventsRemoved),
                pruneSeconds, static_cast<long long>(after.events),
                static_cast<long long>(after.issues));
    // Whatever was not removed must still be there, and nothing older than the cutoff may remain.
    // A fast pass that deleted too much, too little or the wrong end would otherwise look like a
    // good figure.
    if (after.events + result.eventsRemoved != stats.events ||
        after.oldestEventMs < nowMs - retain * kDayMs) {
        std::fprintf(stderr, "prune left the wrong events\n");
        return 1;
    }
    return 0;
}

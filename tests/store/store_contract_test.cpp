// The store's behaviour, the same for every backend: what Append keeps and
// counts, what the queries give back, and how resolving, moving, regrouping
// and pruning change the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "StoreBackends.h"
#include "TempDir.h"

namespace {

using namespace store;

using namespace model;

// Times in these tests are milliseconds since the Unix epoch, held as int64_t. kBase below falls
// on midnight UTC, so an offset such as 2 * kDay + 5 lands in a known hour and day bucket without
// rounding.
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kDay = 24 * kHour;
// 2026-12-20T00:00:00Z
constexpr int64_t kBase = 1797724800000;

// Builds an event that is complete enough to append. The title derives from the fingerprint, so a
// text search for "of fp-n" can single out one issue, and tests overwrite the fields they care
// about. An empty uuid makes the store key the host by its IP instead.
model::Event MakeEvent(const std::string& fingerprint, int64_t receivedMs, const std::string& uuid,
                       const std::string& ip = "10.0.0.1",
                       model::EventKind kind = model::EventKind::kError)
{
    model::Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = kind;
    event.app = "vexil-agent";
    event.hostIp = ip;
    event.hostUuid = uuid;
    event.clientVersion = "7.1.0";
    event.hasCode = true;
    event.code = 17;
    event.title = "title of " + fingerprint;
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    event.record = R"({"type":"err_log"})";
    event.bodySize = 100;
    return event;
}

// Wall-clock time, used by the pruning tests. Content files get real write times, so those tests
// can't run on the fixed kBase.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fixture run once for each test and backend. Each run opens its own store from the options the
// backend hands out. m_store is declared after m_dir, so it is destroyed first, while the
// directory object still exists.
class StoreContract : public ::testing::TestWithParam<StoreBackend> {
protected:
    void SetUp() override
    {
        std::string reason;
        // An empty location means the backend can't run here. The test is then skipped with the
        // reason, and Reopen isn't reached, so m_store stays null.
        m_options = GetParam().fresh(m_dir.path(), reason);
        if (m_options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        Reopen();
    }

    // Opens the store at the same options again, which lets a test check that data outlives the
    // object. In SetUp a failed assertion here keeps the test body from running.
    void Reopen()
    {
        // The old store is closed before the new one opens, so two objects never hold the same
        // location at once.
        m_store.reset();
        std::string error;
        m_store = store::OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }

    // Takes the batch by reference because the store writes the assigned id and issueId back into
    // each event. Tests rely on those values for their later lookups.
    void Append(std::vector<model::Event>& events)
    {
        std::string error;
        ASSERT_TRUE(m_store->Append(events, error)) << error;
    }

    // Appends a single event and returns the stored copy, with id and issueId filled in. The
    // caller's own event stays unchanged.
    model::Event AppendOne(model::Event event)
    {
        std::vector<model::Event> batch{std::move(event)};
        Append(batch);
        return batch[0];
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
    // returns a value. On failure the test goes on with whatever page holds, and the error text is
    // in the report. Issue and Events work the same way.
    store::IssuePage List(store::IssueFilter filter = store::IssueFilter())
    {
        store::IssuePage page;
        std::string error;
        EXPECT_TRUE(m_store->ListIssues(filter, page, error)) << error;
        return page;
    }

    store::IssueRow Issue(int64_t id)
    {
        store::IssueRow issue;
        std::string error;
        EXPECT_TRUE(m_store->GetIssue(id, issue, error)) << error;
        return issue;
    }

    std::vector<model::Event> Events(store::EventFilter filter = store::EventFilter())
    {
        std::vector<model::Event> events;
        std::string error;
        EXPECT_TRUE(m_store->ListEvents(filter, events, error)) << error;
        return events;
    }

    // Stores content and returns its hash, for use as an event's blobSha256. The result must be
    // exactly kStored, so each call within a test passes content of its own. Nothing refers to the
    // content until an event with that hash is appended.
    std::string PutBlob(const std::string& content)
    {
        std::string sha256;
        std::string error;
        EXPECT_EQ(m_store->Blobs().Put(content, sha256, error),
                  store::BlobStore::PutResult::kStored)
            << error;
        return sha256;
    }

    TempDir m_dir;
    store::StoreOptions m_options;
    std::unique_ptr<store::Store> m_store;
};

TEST_P(StoreContract, AppendGroupsEventsIntoIssuesAndCountsHosts)
{
    // The fp-a times are out of order (0, 5 and 2 hours), so the last-seen time has to be the
    // maximum and not that of the event stored last. host-1 appears twice, which separates the
    // count of 3 from the 2 hosts. The fourth event has no UUID.
    std::vector<model::Event> batch = {
        MakeEvent("fp-a", kBase, "host-1"),
        MakeEvent("fp-a", kBase + 5 * kHour, "host-2"),
        MakeEvent("fp-a", kBase + 2 * kHour, "host-1"),
        MakeEvent("fp-b", kBase + kHour, "", "10.9.9.9", model::EventKind::kCrash),
    };
    // Without a version, the host that is known by its IP must end up with an empty version list,
    // which is checked further down.
    batch[3].clientVersion = "";
    Append(batch);
    for (const model::Event& event : batch) {
        EXPECT_GT(event.id, 0);
        EXPECT_GT(event.issueId, 0);
    }
    EXPECT_EQ(batch[0].issueId, batch[1].issueId);
    EXPECT_EQ(batch[0].issueId, batch[2].issueId);
    EXPECT_NE(batch[0].issueId, batch[3].issueId);
    // Ids grow in batch order. Paging by beforeId depends on that.
    EXPECT_LT(batch[0].id, batch[1].id);

    const store::IssueRow a = Issue(batch[0].issueId);
    EXPECT_EQ(a.fingerprint, "fp-a");
    EXPECT_EQ(a.kind, "error");
    EXPECT_EQ(a.app, "vexil-agent");
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(a.hosts, 2);
    EXPECT_EQ(a.firstSeenMs, kBase);
    EXPECT_EQ(a.lastSeenMs, kBase + 5 * kHour);
    EXPECT_EQ(a.status, "open");
    EXPECT_FALSE(a.regression);
    EXPECT_EQ(Issue(batch[3].issueId).kind, "crash");

    // A later batch adds to the same issue.
    const model::Event more = AppendOne(MakeEvent("fp-a", kBase + 6 * kHour, "host-3"));
    EXPECT_EQ(more.issueId, a.id);
    EXPECT_EQ(Issue(a.id).count, 4);
    EXPECT_EQ(Issue(a.id).hosts, 3);

    std::vector<std::pair<std::string, int64_t>> hosts;
    std::vector<std::string> versions;
    std::string error;
    ASSERT_TRUE(m_store->IssueHosts(a.id, hosts, versions, error)) << error;
    // Most events first. host-2 and host-3 tie at one event each and are expected in key order.
    const std::vector<std::pair<std::string, int64_t>> wantHosts = {
        {"host-1", 2}, {"host-2", 1}, {"host-3", 1}};
    EXPECT_EQ(hosts, wantHosts);
    EXPECT_EQ(versions, std::vector<std::string>{"7.1.0"});

    // Hosts: by UUID, or by IP without one; the latest IP, kinds counted.
    std::vector<store::HostRow> all;
    ASSERT_TRUE(m_store->ListHosts(all, error)) << error;
    // Three hosts with a UUID plus the one known by its IP.
    ASSERT_EQ(all.size(), 4u);
    store::HostRow host;
    // The lookup takes the bare address, while the stored key carries the "ip:" prefix, which
    // keeps such hosts apart from UUID keys.
    ASSERT_TRUE(m_store->GetHost("10.9.9.9", host, error)) << error;
    EXPECT_EQ(host.key, "ip:10.9.9.9");
    EXPECT_EQ(host.countsByKind, (std::map<std::string, int64_t>{{"crash", 1}}));
    EXPECT_TRUE(host.versions.empty());
    // host-1 reports from a new address, with a new kind and in a new issue. It must stay one
    // host: the last IP moves on, the first-seen time stays, and the kinds add up across issues to
    // two errors and one kill-self.
    AppendOne(
        MakeEvent("fp-c", kBase + 7 * kHour, "host-1", "10.0.0.77", model::EventKind::kKillSelf));
    ASSERT_TRUE(m_store->GetHost("host-1", host, error)) << error;
    EXPECT_EQ(host.lastIp, "10.0.0.77");
    EXPECT_EQ(host.firstSeenMs, kBase);
    EXPECT_EQ(host.lastSeenMs, kBase + 7 * kHour);
    EXPECT_EQ(host.countsByKind, (std::map<std::string, int64_t>{{"error", 2}, {"kill-self", 1}}));
    EXPECT_FALSE(m_store->GetHost("no-such-host", host, error));

    store::StoreStats stats;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    // Four events from the batch and two single ones make 6. The issues are fp-a, fp-b and fp-c,
    // and the last event added no new host.
    EXPECT_EQ(stats.events, 6);
    EXPECT_EQ(stats.issues, 3);
    EXPECT_EQ(stats.hosts, 4);
    EXPECT_EQ(stats.oldestEventMs, kBase);
}

// Writes awkward text into every free-text field, the fingerprint and host keys included, then
// compares each event field by field. The text must reach the store as data: no quoting, cutting
// at a NUL, re-encoding or length limit may change it.
TEST_P(StoreContract, EventsComeBackAsStored)
{
    // Texts an agent chose: SQL, quotes, NUL, invalid UTF-8, a large one.
    const std::vector<std::string> texts = {
        "'); DROP TABLE events; --",       "\" OR 1=1 --",
        std::string("nul\0inside", 10),    "\xff\xfe not UTF-8 \xc3",
        std::string(2 * 1024 * 1024, 'x'), "%_\\ like wildcards",
    };
    // One event per text. The NUL sample is built with an explicit length of 10, since a plain
    // literal would end at the NUL and the test would check only "nul".
    std::vector<model::Event> batch;
    for (const std::string& text : texts) {
        model::Event event = MakeEvent(text, kBase, text, text);
        event.app = text;
        event.title = text;
        event.record = text;
        event.peer = text;
        event.clientVersion = text;
        event.fileName = text;
        event.analysis = text;
        batch.push_back(event);
    }
    // The code stays 17 while hasCode is false. Both fields are compared below, so the flag must
    // not wipe the number.
    batch[0].hasCode = false;
    // The smallest 32-bit signed value, written as a 64-bit literal. It must keep its sign and
    // size.
    batch[1].code = -2147483648LL;
    // The content is put before the event that names it is appended. Its 7 bytes match the
    // blobSize set next.
    batch[2].blobSha256 = PutBlob("content");
    batch[2].blobSize = 7;
    batch[3].linkedEventId = 0;
    Append(batch);
    for (const model::Event& sent : batch) {
        model::Event got;
        std::string error;
        ASSERT_TRUE(m_store->GetEvent(sent.id, got, error)) << error;
        EXPECT_EQ(got.id, sent.id);
        EXPECT_EQ(got.receivedMs, sent.receivedMs);
        EXPECT_EQ(got.peer, sent.peer);
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.app, sent.app);
        EXPECT_EQ(got.hostIp, sent.hostIp);
        EXPECT_EQ(got.hostUuid, sent.hostUuid);
        EXPECT_EQ(got.clientVersion, sent.clientVersion);
        EXPECT_EQ(got.hasCode, sent.hasCode);
        EXPECT_EQ(got.code, sent.code);
        EXPECT_EQ(got.title, sent.title);
        EXPECT_EQ(got.fingerprint, sent.fingerprint);
        EXPECT_EQ(got.groupingVersion, sent.groupingVersion);
        EXPECT_EQ(got.issueId, sent.issueId);
        EXPECT_EQ(got.blobSha256, sent.blobSha256);
        EXPECT_EQ(got.blobSize, sent.blobSize);
        EXPECT_EQ(got.fileName, sent.fileName);
        EXPECT_EQ(got.record, sent.record);
        EXPECT_EQ(got.bodySize, sent.bodySize);
        EXPECT_EQ(got.analysis, sent.analysis);
    }
    // The tables are still there and whole.
    Reopen();
    // The default filter has to return the whole batch here, so its page limit can't be below the
    // six events.
    EXPECT_EQ(Events().size(), texts.size());
    store::IssueFilter byText;
    // The search string is a percent sign, an underscore and a backslash, to be matched literally.
    // Read as a LIKE pattern, the percent sign would match titles that don't contain it, and the
    // total would exceed 1.
    byText.text = "%_\\";
    EXPECT_EQ(List(byText).total, 1);
    // Lower case must find the upper-case "DROP TABLE" in a title, since the text search ignores
    // case.
    byText.text = "drop table";
    EXPECT_EQ(List(byText).total, 1);
    model::Event none;
    std::string error;
    // An unknown id is a failure with a message, not a success with an empty event.
    EXPECT_FALSE(m_store->GetEvent(999999, none, error));
    EXPECT_FALSE(error.empty());
}

// Checks ListIssues against results written out by hand: default order, counts within a range,
// each filter alone, paging, and a sort key that must be refused.
TEST_P(StoreContract, ListIssuesFiltersSortsAndPages)
{
    std::vector<model::Event> batch;
    // fp-old: 3 events ten days ago; fp-new: 2 events today from two hosts;
    // fp-crash: 1 crash today.
    for (int i = 0; i < 3; ++i) {
        // These three set fp-old's first-seen time ten days back. The single event added at the
        // end of the batch makes it the most recently seen issue, so first-seen and last-seen
        // order differ.
        batch.push_back(MakeEvent("fp-old", kBase - 10 * kDay + i * kHour, "host-1"));
    }
    batch.push_back(MakeEvent("fp-new", kBase + kHour, "host-1"));
    batch.push_back(MakeEvent("fp-new", kBase + 2 * kHour, "host-2", "10.0.0.2"));
    model::Event crash =
        MakeEvent("fp-crash", kBase + 3 * kHour, "host-3", "10.0.0.3", model::EventKind::kCrash);
    crash.app = "korvalinmonitor";
    batch.push_back(crash);
    // fp-old again, but once today.
    batch.push_back(MakeEvent("fp-old", kBase + 4 * kHour, "host-1"));
    Append(batch);

    const auto fingerprints = [](const store::IssuePage& page) {
        std::vector<std::string> out;
        for (const store::IssueRow& row : page.issues) {
            out.push_back(row.fingerprint);
        }
        return out;
    };

    store::IssuePage all = List();
    EXPECT_EQ(all.total, 3);
    // The default order is last seen, newest first: fp-old at 4 hours, fp-crash at 3, fp-new at 2.
    EXPECT_EQ(fingerprints(all), (std::vector<std::string>{"fp-old", "fp-crash", "fp-new"}));

    store::IssueFilter filter;
    filter.sinceMs = kBase - kDay;
    // With a range set, "count" sorts by the events inside it. By lifetime count fp-old, with 4
    // events, would come first.
    filter.sort = "count";
    store::IssuePage recent = List(filter);
    ASSERT_EQ(recent.total, 3);
    // Counted within the range: fp-old has 1 event since, fp-new 2.
    EXPECT_EQ(recent.issues[0].fingerprint, "fp-new");
    EXPECT_EQ(recent.issues[0].rangeCount, 2);
    // Looked up by name because fp-old and fp-crash tie at one event in the range, so its position
    // isn't what is tested here.
    const auto old =
        std::find_if(recent.issues.begin(), recent.issues.end(),
                     [](const store::IssueRow& r) { return r.fingerprint == "fp-old"; });
    ASSERT_NE(old, recent.issues.end());
    EXPECT_EQ(old->rangeCount, 1);
    EXPECT_EQ(old->count, 4);

    filter = store::IssueFilter();
    // The upper bound is compared with the first-seen time. fp-old was first seen ten days before
    // kBase and stays, while the other two began after it.
    filter.untilMs = kBase;
    EXPECT_EQ(fingerprints(List(filter)), std::vector<std::string>{"fp-old"});

    const struct {
        const char* what;
        store::IssueFilter filter;
        std::vector<std::string> want;
    } cases[] = {
        {"kind",
         [] {
             store::IssueFilter f;
             f.kind = "crash";
             return f;
         }(),
         {"fp-crash"}},
        {"app",
         [] {
             store::IssueFilter f;
             f.app = "korvalinmonitor";
             return f;
         }(),
         {"fp-crash"}},
        {"host uuid",
         [] {
             store::IssueFilter f;
             // The host filter accepts a UUID or, as in the next case, an IP address.
             f.host = "host-2";
             return f;
         }(),
         {"fp-new"}},
        {"host ip",
         [] {
             store::IssueFilter f;
             f.host = "10.0.0.3";
             return f;
         }(),
         {"fp-crash"}},
        {"text, any case",
         [] {
             store::IssueFilter f;
             f.text = "OF FP-N";
             return f;
         }(),
         {"fp-new"}},
        {"no match",
         [] {
             store::IssueFilter f;
             // Taken as part of a query, this text would match each issue. Taken as an app name,
             // it matches none.
             f.app = "x' OR '1'='1";
             return f;
         }(),
         {}},
        {"by hosts, ascending",
         [] {
             store::IssueFilter f;
             // fp-crash and fp-old have one host each, fp-new has two. The tie goes to the newer
             // issue id, so fp-crash comes before fp-old even in ascending order.
             f.sort = "hosts";
             f.descending = false;
             return f;
         }(),
         {"fp-crash", "fp-old", "fp-new"}},
        {"first seen",
         [] {
             store::IssueFilter f;
             // Descending by default: fp-crash began at 3 hours, fp-new at 1 hour, and fp-old ten
             // days earlier.
             f.sort = "first_seen";
             return f;
         }(),
         {"fp-crash", "fp-new", "fp-old"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fingerprints(List(c.filter)), c.want) << c.what;
    }

    filter = store::IssueFilter();
    filter.limit = 2;
    store::IssuePage first = List(filter);
    EXPECT_EQ(first.issues.size(), 2u);
    // The total counts the matching issues and not the rows of this page, so a caller can work out
    // how many pages there are.
    EXPECT_EQ(first.total, 3);
    filter.offset = 2;
    store::IssuePage second = List(filter);
    EXPECT_EQ(fingerprints(second), std::vector<std::string>{"fp-new"});
    // An offset past the end is not an error: the page is empty and the total stays 3.
    filter.offset = 10;
    store::IssuePage past = List(filter);
    EXPECT_TRUE(past.issues.empty());
    EXPECT_EQ(past.total, 3);

    store::IssuePage page;
    std::string error;
    filter = store::IssueFilter();
    // A sort key outside the known names must be refused rather than passed into the query. The
    // list that follows shows the issues are still there.
    filter.sort = "title; DROP TABLE issues";
    EXPECT_FALSE(m_store->ListIssues(filter, page, error));
    EXPECT_EQ(List().total, 3);
}

// Pins down which issues a time range lets through. An issue matches when its span from first to
// last event overlaps [sinceMs, untilMs), and 0 leaves that side open.
TEST_P(StoreContract, ListIssuesKeepsToTheTimeRange)
{
    // fp-stale: seen only ten days ago; fp-span: then and today; fp-fresh:
    // only today.
    std::vector<model::Event> batch = {
        MakeEvent("fp-stale", kBase - 10 * kDay, "host-1"),
        MakeEvent("fp-span", kBase - 10 * kDay + kHour, "host-1"),
        MakeEvent("fp-span", kBase + kHour, "host-1"),
        MakeEvent("fp-fresh", kBase + 2 * kHour, "host-2", "10.0.0.2"),
    };
    Append(batch);

    // The last two cases fix the lower bound as inclusive: since equal to fp-fresh's only event
    // keeps it, and one millisecond later drops it.
    const struct {
        const char* what;
        int64_t sinceMs;
        int64_t untilMs;
        std::vector<std::string> want;
    } cases[] = {
        {"since: an issue seen only before is left out", kBase - kDay, 0, {"fp-fresh", "fp-span"}},
        {"until: an issue first seen after is left out", 0, kBase - kDay, {"fp-span", "fp-stale"}},
        {"both: the range between", kBase - 11 * kDay, kBase - 9 * kDay, {"fp-span", "fp-stale"}},
        {"since the last event exactly", kBase + 2 * kHour, 0, {"fp-fresh"}},
        {"since just after the last event", kBase + 2 * kHour + 1, 0, {}},
    };
    for (const auto& c : cases) {
        store::IssueFilter filter;
        filter.sinceMs = c.sinceMs;
        filter.untilMs = c.untilMs;
        const store::IssuePage page = List(filter);
        std::vector<std::string> got;
        for (const store::IssueRow& row : page.issues) {
            got.push_back(row.fingerprint);
        }
        // Order isn't under test here, so the names are sorted to match the expected lists, which
        // are written alphabetically.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.what;
        // The total comes with the page and must obey the same range as the rows.
        EXPECT_EQ(page.total, static_cast<int64_t>(c.want.size())) << c.what;
    }
}

// An issue as the list defines it, worked out from the events the test
// wrote: the reference every page of ListIssues is held to.
struct PlainIssue {
    int64_t id = 0;
    std::string fingerprint;
    std::string kind;
    std::string app;
    std::string title;
    std::string status = "open";
    // Starts at the largest value so that the first std::min takes the event's time. lastMs can
    // start at 0 because the fixture's times are all positive.
    int64_t firstMs = std::numeric_limits<int64_t>::max();
    int64_t lastMs = 0;
    std::vector<model::Event> events;
    // Filled from host UUIDs alone, so this model can judge a host filter that names a UUID but
    // not one that names an IP.
    std::set<std::string> hosts;
};

// Rounds down to the start of the hour, also for negative times. C++'s % keeps the sign: for -1
// the remainder is -1, adding kHour gives 3599999, and the result is -3600000. Subtracting ms %
// kHour directly would give 0, the wrong hour.
int64_t HourOf(int64_t ms)
{
    return ms - ((ms % kHour) + kHour) % kHour;
}

// Takes both strings by value because it lowers them in place. An empty part is found in any text.
bool ContainsFolded(std::string text, std::string part)
{
    const auto fold = [](std::string& s) {
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char can hold for bytes above 127.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    fold(text);
    fold(part);
    return text.find(part) != std::string::npos;
}

// Whether the filter lets an issue through. A zero or empty field sets no condition. The time test
// looks at the issue's span and not at single events, so an issue seen before and after a range
// matches it even with no event inside.
bool PlainMatches(const PlainIssue& issue, const store::IssueFilter& filter)
{
    return (filter.sinceMs == 0 || issue.lastMs >= filter.sinceMs) &&
           (filter.untilMs == 0 || issue.firstMs < filter.untilMs) &&
           (filter.kind.empty() || issue.kind == filter.kind) &&
           (filter.app.empty() || issue.app == filter.app) &&
           (filter.status.empty() || issue.status == filter.status) &&
           (filter.text.empty() || ContainsFolded(issue.title, filter.text)) &&
           (filter.host.empty() || issue.hosts.count(filter.host) > 0);
}

// Events whose hour starts in [the hour of since, until); every event
// without a range.
int64_t PlainRangeCount(const PlainIssue& issue, const store::IssueFilter& filter)
{
    if (filter.sinceMs == 0 && filter.untilMs == 0) {
        return static_cast<int64_t>(issue.events.size());
    }
    // The upper bound isn't rounded. With until at 00:30, the hour starting at 00:00 lies before
    // it and counts in full, events after 00:30 included.
    const int64_t until =
        filter.untilMs != 0 ? filter.untilMs : std::numeric_limits<int64_t>::max();
    int64_t count = 0;
    for (const model::Event& event : issue.events) {
        const int64_t hour = HourOf(event.receivedMs);
        // The lower bound is rounded down to its hour. With since at 23:30, an event at 23:10
        // counts too, because whole hours are counted.
        count += hour >= HourOf(filter.sinceMs) && hour < until ? 1 : 0;
    }
    return count;
}

// Every matching issue sorted by the filter's key, ties newest id first,
// then the filter's page of them.
store::IssuePage PlainPage(const std::vector<PlainIssue>& issues, const store::IssueFilter& filter)
{
    std::vector<std::pair<int64_t, store::IssueRow>> matching;  // sort key, row
    for (const PlainIssue& issue : issues) {
        if (!PlainMatches(issue, filter)) {
            continue;
        }
        store::IssueRow row;
        row.id = issue.id;
        row.fingerprint = issue.fingerprint;
        row.count = static_cast<int64_t>(issue.events.size());
        row.hosts = static_cast<int64_t>(issue.hosts.size());
        row.firstSeenMs = issue.firstMs;
        row.lastSeenMs = issue.lastMs;
        row.rangeCount = PlainRangeCount(issue, filter);
        // "count" maps to the count in the range, not to the lifetime count. at() throws for a
        // name that isn't one of these four, so a misspelt sort in a test can't pass unnoticed.
        const std::map<std::string, int64_t> keys = {{"last_seen", row.lastSeenMs},
                                                     {"first_seen", row.firstSeenMs},
                                                     {"count", row.rangeCount},
                                                     {"hosts", row.hosts}};
        matching.emplace_back(keys.at(filter.sort), row);
    }
    std::sort(matching.begin(), matching.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return filter.descending ? a.first > b.first : a.first < b.first;
        }
        // Ties go to the higher id in both directions. Ids are unique, so this gives one fixed
        // order, and pages cut from it neither repeat nor lose an issue.
        return a.second.id > b.second.id;
    });
    store::IssuePage page;
    // Taken before the page is cut, so it doesn't depend on offset or limit.
    page.total = static_cast<int64_t>(matching.size());
    // An offset at or past the end skips the loop and leaves the page empty.
    for (size_t i = static_cast<size_t>(filter.offset);
         i < matching.size() && page.issues.size() < static_cast<size_t>(filter.limit); ++i) {
        page.issues.push_back(matching[i].second);
    }
    return page;
}

// Compares the store with the plain model above for each filter, sort key, direction and page. The
// data is rich in ties, since ties are where paging goes wrong if the order isn't complete.
TEST_P(StoreContract, ListIssuesPagesAsThePlainDefinitionForEveryFilterAndSort)
{
    // 16 issues whose keys tie in groups: last seen by f % 3 (whole days
    // back), one or two events by f % 2 (so counts, hosts and first seen
    // tie too), and every fifth with an old event ten days back, which
    // leaves it in a range between with no event inside.
    std::vector<model::Event> batch;
    for (int f = 0; f < 16; ++f) {
        // For example f = 4 gives remainder 1, so the issue was last seen one day before kBase.
        const int64_t last = kBase - (f % 3) * kDay;
        const int events = 1 + f % 2;
        for (int e = 0; e < events; ++e) {
            // The two events of an odd f come from neighbouring hosts: f = 1 uses host-1 and
            // host-2. The number of hosts therefore ties in the same groups as the number of
            // events.
            const std::string host = "host-" + std::to_string((f + e) % 3);
            model::Event event =
                MakeEvent("fp-" + std::to_string(f), last - e * kHour, host,
                          "10.0.0." + std::to_string((f + e) % 3),
                          f % 4 == 0 ? model::EventKind::kCrash : model::EventKind::kError);
            event.app = f % 2 == 0 ? "app-even" : "app-odd";
            event.title = (f % 3 == 0 ? "Alpha scanner " : "beta scanner ") + std::to_string(f);
            batch.push_back(event);
        }
        if (f % 5 == 0) {
            // A copy of the issue's latest entry, so host, app, kind and title stay the same and
            // only the span grows. fp-0 then runs from ten days back to kBase with nothing in
            // between: a range inside that gap lists it with a range count of 0.
            model::Event old = batch.back();
            old.receivedMs = kBase - 10 * kDay;
            batch.push_back(old);
        }
    }
    Append(batch);

    std::map<std::string, PlainIssue> byFingerprint;
    // Runs after Append because it needs the issueId written into each event. Kind, app and title
    // depend on f alone, so assigning them again for a later event of the same issue changes
    // nothing.
    for (const model::Event& event : batch) {
        PlainIssue& issue = byFingerprint[event.fingerprint];
        issue.id = event.issueId;
        issue.fingerprint = event.fingerprint;
        issue.kind = std::string(model::EventKindName(event.kind));
        issue.app = event.app;
        issue.title = event.title;
        issue.firstMs = std::min(issue.firstMs, event.receivedMs);
        issue.lastMs = std::max(issue.lastMs, event.receivedMs);
        issue.events.push_back(event);
        issue.hosts.insert(event.hostUuid);
    }
    std::vector<PlainIssue> issues;
    for (auto& entry : byFingerprint) {
        // The map yields names in text order, fp-10 before fp-2. That doesn't matter, as PlainPage
        // sorts for itself.
        issues.push_back(entry.second);
    }
    for (PlainIssue& issue : issues) {
        // Resolved after the last append, since a new event would open them again. The model's
        // status is changed in step, so the status filters have something to tell apart.
        if (issue.fingerprint == "fp-4" || issue.fingerprint == "fp-7") {
            std::string error;
            ASSERT_TRUE(m_store->SetIssueResolved(issue.id, true, kBase + kDay, error)) << error;
            issue.status = "resolved";
        }
    }

    // Makes a filter from the defaults with a few fields set, so each table entry shows just what
    // it changes.
    const auto with = [](const std::function<void(store::IssueFilter&)>& set) {
        store::IssueFilter filter;
        set(filter);
        return filter;
    };
    const struct {
        const char* what;
        store::IssueFilter filter;
    } filters[] = {
        {"none", store::IssueFilter()},
        // Half past the hour: the range counts from the hour's start.
        {"since", with([](auto& f) { f.sinceMs = kBase - kDay - kHour / 2; })},
        {"until", with([](auto& f) { f.untilMs = kBase - kDay + kHour / 2; })},
        {"since and until, an issue without events between", with([](auto& f) {
             // Holds the issues last seen two days back, and also fp-0, fp-10 and fp-15, whose
             // spans cross this range though none of their events fall in it.
             f.sinceMs = kBase - 5 * kDay;
             f.untilMs = kBase - kDay - 2 * kHour;
         })},
        {"kind", with([](auto& f) { f.kind = "crash"; })},
        {"app", with([](auto& f) { f.app = "app-odd"; })},
        {"open", with([](auto& f) { f.status = "open"; })},
        {"resolved", with([](auto& f) { f.status = "resolved"; })},
        {"text", with([](auto& f) { f.text = "ALPHA"; })},
        {"host", with([](auto& f) { f.host = "host-1"; })},
        {"host and since", with([](auto& f) {
             f.host = "host-2";
             f.sinceMs = kBase - kDay;
         })},
        {"kind, app and a range", with([](auto& f) {
             f.kind = "error";
             f.app = "app-even";
             f.sinceMs = kBase - 11 * kDay;
             f.untilMs = kBase - kDay;
         })},
    };
    // Turns a page into one string, so a single comparison covers the total, the row order and
    // each row's figures, and a mismatch prints both pages in full. Title, kind, app and status
    // aren't part of it.
    const auto shown = [](const store::IssuePage& page) {
        std::string text = "total " + std::to_string(page.total) + ":";
        for (const store::IssueRow& row : page.issues) {
            text += " " + row.fingerprint + "(id " + std::to_string(row.id) + ", range " +
                    std::to_string(row.rangeCount) + ", count " + std::to_string(row.count) +
                    ", hosts " + std::to_string(row.hosts) + ", first " +
                    std::to_string(row.firstSeenMs) + ", last " + std::to_string(row.lastSeenMs) +
                    ")";
        }
        return text;
    };
    int partialPages = 0;
    for (const auto& c : filters) {
        for (const char* sort : {"last_seen", "first_seen", "count", "hosts"}) {
            for (const bool descending : {true, false}) {
                store::IssueFilter filter = c.filter;
                filter.sort = sort;
                filter.descending = descending;
                // With 16 issues and no filter this gives pages of 5, 5, 5 and 1, then an empty
                // one at offset 20.
                filter.limit = 5;
                // Every page, the last partial one, and one past the end.
                for (filter.offset = 0; filter.offset <= 20; filter.offset += 5) {
                    const store::IssuePage want = PlainPage(issues, filter);
                    const store::IssuePage got = List(filter);
                    EXPECT_EQ(shown(got), shown(want))
                        << c.what << ", by " << sort << (descending ? " desc" : " asc")
                        << ", offset " << filter.offset;
                    // Counts the pages that are neither full nor empty. The check after the loops
                    // fails if the data ever changes so that none are left.
                    partialPages += want.issues.size() % 5 != 0 ? 1 : 0;
                }
            }
        }
    }
    // The fixture does reach partial pages.
    EXPECT_GT(partialPages, 0);
}

TEST_P(StoreContract, CountsAndTrendsPerHourAndDay)
{
    // Two events share the first hour, one falls 1 ms into the second, and one lies two days on.
    // fp-b's event shares the second hour, so it would show up if the filter by issue failed.
    std::vector<model::Event> batch = {
        MakeEvent("fp-a", kBase + 10 * 60 * 1000, "h"),
        MakeEvent("fp-a", kBase + 50 * 60 * 1000, "h"),
        MakeEvent("fp-a", kBase + kHour + 1, "h"),
        MakeEvent("fp-a", kBase + 2 * kDay + 5, "h"),
        MakeEvent("fp-b", kBase + kHour + 2, "h"),
    };
    Append(batch);
    const int64_t a = batch[0].issueId;
    std::vector<store::Bucket> buckets;
    std::string error;
    // Three days hold 72 hours, but three buckets come back: hours without events are left out. A
    // caller that draws a chart has to fill the gaps.
    ASSERT_TRUE(m_store->Counts(a, "hour", kBase, kBase + 3 * kDay, buckets, error)) << error;
    ASSERT_EQ(buckets.size(), 3u);
    EXPECT_EQ(buckets[0].startMs, kBase);
    EXPECT_EQ(buckets[0].count, 2);
    EXPECT_EQ(buckets[1].startMs, kBase + kHour);
    EXPECT_EQ(buckets[1].count, 1);
    EXPECT_EQ(buckets[2].startMs, kBase + 2 * kDay);

    // Issue 0 means all issues, and an end of 0 means no upper bound. The first day holds three
    // events of fp-a and one of fp-b. The result also replaces the three buckets left from the
    // previous call.
    ASSERT_TRUE(m_store->Counts(0, "day", kBase, 0, buckets, error)) << error;
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].startMs, kBase);
    EXPECT_EQ(buckets[0].count, 4);
    EXPECT_EQ(buckets[1].count, 1);
    // "hour" and "day" are accepted above. An unknown unit is an error and doesn't fall back to
    // one of them.
    EXPECT_FALSE(m_store->Counts(0, "week", kBase, 0, buckets, error));

    std::map<int64_t, std::vector<int64_t>> trend;
    ASSERT_TRUE(
        m_store->DailyTrend({a, batch[4].issueId}, 4, kBase + 2 * kDay + kHour, trend, error))
        << error;
    // Four days ending with the day of the given time, oldest first: the day before kBase, kBase's
    // day, the next, and the one after. Unlike Counts, the days without events are present as
    // zeros, so each issue has one number per day.
    EXPECT_EQ(trend[a], (std::vector<int64_t>{0, 3, 0, 1}));
    EXPECT_EQ(trend[batch[4].issueId], (std::vector<int64_t>{0, 1, 0, 0}));
}

// Covers the default event order, newest id first, the beforeId cursor, and filters alone and
// combined.
TEST_P(StoreContract, ListEventsFiltersAndPagesNewestFirst)
{
    std::vector<model::Event> batch;
    for (int i = 0; i < 7; ++i) {
        batch.push_back(MakeEvent(i % 2 == 0 ? "fp-even" : "fp-odd", kBase + i * kHour,
                                  i < 3 ? "host-1" : "host-2", "10.0.0.1",
                                  i == 6 ? model::EventKind::kKillSelf : model::EventKind::kError));
    }
    Append(batch);
    store::EventFilter filter;
    filter.limit = 3;
    std::vector<model::Event> page = Events(filter);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].id, batch[6].id);
    // The cursor is exclusive. The first page holds events 6, 5 and 4, so the next one starts at 3
    // and doesn't repeat 4.
    filter.beforeId = page.back().id;
    page = Events(filter);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].id, batch[3].id);

    filter = store::EventFilter();
    filter.issueId = batch[0].issueId;
    EXPECT_EQ(Events(filter).size(), 4u);
    // Added to the issue filter rather than replacing it. fp-even has events 0, 2, 4 and 6, and of
    // these host-1 sent 0 and 2.
    filter.host = "host-1";
    EXPECT_EQ(Events(filter).size(), 2u);
    filter = store::EventFilter();
    filter.kind = "kill-self";
    EXPECT_EQ(Events(filter).size(), 1u);
    filter = store::EventFilter();
    // The start is inclusive and the end exclusive: the events at 2 and 3 hours are in, the one at
    // 4 hours is out.
    filter.sinceMs = kBase + 2 * kHour;
    filter.untilMs = kBase + 4 * kHour;
    page = Events(filter);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, batch[3].id);
    EXPECT_EQ(page[1].id, batch[2].id);
}

TEST_P(StoreContract, ListEventsByTimeReceivedPagesPastTheLastEventShown)
{
    // Stored in this order, received out of it: an older journal imported
    // after newer events, and two events of one millisecond.
    const int64_t received[] = {kBase + 5 * kHour, kBase + 9 * kHour, kBase + kHour,
                                kBase + 9 * kHour, kBase + 3 * kHour};
    std::vector<model::Event> batch;
    for (const int64_t when : received) {
        batch.push_back(MakeEvent("fp-a", when, "host-1"));
    }
    Append(batch);
    // Newest received first. The two events at 9 hours tie, and the higher id, batch[3], leads.
    const std::vector<int64_t> expected = {batch[3].id, batch[1].id, batch[0].id, batch[4].id,
                                           batch[2].id};
    store::EventFilter filter;
    filter.issueId = batch[0].issueId;
    // In this order beforeId still names an event, but the page must continue after that event's
    // place by time. Filtering on smaller ids alone would lose events: batch[4] follows batch[0]
    // here although its id is higher.
    filter.byReceived = true;
    for (const int limit : {1, 2, 5}) {
        filter.limit = limit;
        filter.beforeId = 0;
        std::vector<int64_t> seen;
        // The cap keeps a cursor that doesn't advance from looping for ever. The longest proper
        // run is a limit of 1, which takes five full pages and an empty one.
        for (int round = 0; round < 10; ++round) {
            const std::vector<model::Event> page = Events(filter);
            for (const model::Event& event : page) {
                seen.push_back(event.id);
            }
            // A short page marks the end. When the events fill the last page exactly, as with a
            // limit of 5, one more empty page is read.
            if (page.size() < static_cast<size_t>(limit)) {
                break;
            }
            filter.beforeId = page.back().id;
        }
        // Comparing the whole sequence catches repeats, gaps and wrong order at once, for each
        // page size.
        EXPECT_EQ(seen, expected) << "pages of " << limit;
    }
}

// CountEvents must apply the same conditions as ListEvents but ignore its paging fields.
TEST_P(StoreContract, CountEventsCountsTheFilterAcrossEveryPage)
{
    std::vector<Event> batch;
    for (int i = 0; i < 7; ++i) {
        batch.push_back(MakeEvent(i % 2 == 0 ? "fp-even" : "fp-odd", kBase + i * kHour,
                                  i < 3 ? "host-1" : "host-2", "10.0.0.1",
                                  i == 6 ? EventKind::kKillSelf : EventKind::kError));
    }
    Append(batch);
    struct Case {
        const char* what;
        EventFilter filter;
        int64_t total;
    };
    std::vector<Case> cases(7);
    cases[0] = {"all", EventFilter(), 7};
    cases[1] = {"an issue", EventFilter(), 4};
    cases[1].filter.issueId = batch[0].issueId;
    // Starts from the previous case's filter, which already has its issueId, so this entry has to
    // be filled in after that one.
    cases[2] = {"an issue and a host", cases[1].filter, 2};
    cases[2].filter.host = "host-1";
    cases[3] = {"a kind", EventFilter(), 1};
    cases[3].filter.kind = "kill-self";
    cases[4] = {"a time range", EventFilter(), 2};
    cases[4].filter.sinceMs = kBase + 2 * kHour;
    cases[4].filter.untilMs = kBase + 4 * kHour;
    // The cursor and the page's size leave the count alone.
    cases[5] = {"past a cursor, a small page", EventFilter(), 7};
    cases[5].filter.beforeId = batch[2].id;
    cases[5].filter.limit = 1;
    cases[6] = {"no such host", EventFilter(), 0};
    cases[6].filter.host = "host-9";
    std::string error;
    for (const Case& c : cases) {
        // Starts at -1, so a call that succeeds without writing a total fails the check, even
        // where 0 is expected.
        int64_t total = -1;
        ASSERT_TRUE(m_store->CountEvents(c.filter, total, error)) << c.what << ": " << error;
        EXPECT_EQ(total, c.total) << c.what;
    }
}

TEST_P(StoreContract, HostsAndAnIssuesHostsPageInTheirListsOrder)
{
    // host-k sends k events of one issue, an hour apart: host-5 is seen
    // last and sent the most.
    std::vector<Event> batch;
    for (int k = 1; k <= 5; ++k) {
        for (int i = 0; i < k; ++i) {
            // The hosts are an hour apart, and one host's own events are 1 ms apart. Both lists
            // therefore run from host-5 down, one by last-seen time and the other by number of
            // events.
            batch.push_back(MakeEvent("fp-a", kBase + k * kHour + i, "host-" + std::to_string(k)));
        }
    }
    // host-0 belongs to another issue. It tells the two lists apart: 6 hosts in all, 5 on the
    // issue.
    batch.push_back(MakeEvent("fp-b", kBase, "host-0"));
    Append(batch);
    const int64_t issue = batch[0].issueId;

    struct Case {
        int limit;
        int offset;
        std::vector<std::string> hosts;       // all hosts, last seen first
        std::vector<std::string> issueHosts;  // the issue's, most events first
    };
    // At offset 4 the first list still has two hosts and the second has one. The last two cases
    // start at or far past the end, where the rows must be empty but the totals still correct.
    const std::vector<Case> cases = {
        {2, 0, {"host-5", "host-4"}, {"host-5", "host-4"}},
        {2, 4, {"host-1", "host-0"}, {"host-1"}},
        {10,
         0,
         {"host-5", "host-4", "host-3", "host-2", "host-1", "host-0"},
         {"host-5", "host-4", "host-3", "host-2", "host-1"}},
        {3, 6, {}, {}},
        {1, 1000000, {}, {}},
    };
    std::string error;
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
        const PageRange range{c.limit, c.offset};
        HostPage hosts;
        ASSERT_TRUE(m_store->PageHosts(range, hosts, error)) << error;
        EXPECT_EQ(hosts.total, 6);
        std::vector<std::string> keys;
        for (const HostRow& host : hosts.hosts) {
            keys.push_back(host.key);
        }
        EXPECT_EQ(keys, c.hosts);
        // PageHosts must fill in the versions and kinds of its rows too, not just the keys.
        if (!hosts.hosts.empty()) {
            EXPECT_EQ(hosts.hosts[0].versions, std::vector<std::string>{"7.1.0"});
            EXPECT_FALSE(hosts.hosts[0].countsByKind.empty());
        }

        IssueHostPage onIssue;
        ASSERT_TRUE(m_store->PageIssueHosts(issue, range, onIssue, error)) << error;
        EXPECT_EQ(onIssue.total, 5);
        // The versions describe the whole issue, so they are expected even when the page has no
        // hosts.
        EXPECT_EQ(onIssue.versions, std::vector<std::string>{"7.1.0"});
        keys.clear();
        for (const auto& [key, events] : onIssue.hosts) {
            keys.push_back(key);
            // host-k sent k events, so the count can be checked from the name.
            EXPECT_EQ(key, "host-" + std::to_string(events));
        }
        EXPECT_EQ(keys, c.issueHosts);
    }
}

// The hosts page's search and order, alike on every backend: a part of the
// key, UUID or IP in any ASCII case, pattern characters as themselves, each
// order both ways with ties by key, and the total of the matching alone.
TEST_P(StoreContract, HostsAreSearchedAndSortedByTheFilter)
{
    // Each host has one event, so its first-seen and last-seen times are equal. Alpha-ONE and
    // delta-one share an address, which makes a tie when sorting by IP and two matches when
    // searching for it.
    std::vector<model::Event> batch{MakeEvent("fp", kBase + 3 * kHour, "Alpha-ONE", "10.0.0.3"),
                                    MakeEvent("fp", kBase + 1 * kHour, "beta-two", "10.0.0.20"),
                                    MakeEvent("fp", kBase + 2 * kHour, "gamma_100%", "192.0.2.1"),
                                    MakeEvent("fp", kBase + 4 * kHour, "delta-one", "10.0.0.3")};
    Append(batch);
    struct Case {
        std::string text, sort;
        bool ascending;
        std::vector<std::string> keys;
    };
    // Ties stay in ascending key order even when the sort descends: by IP downwards, Alpha-ONE
    // still precedes delta-one. The percent sign and the underscore must match only gamma_100%,
    // where as wildcards they would match other hosts as well.
    const std::vector<Case> cases = {
        {"", "last_seen", false, {"delta-one", "Alpha-ONE", "gamma_100%", "beta-two"}},
        {"", "last_seen", true, {"beta-two", "gamma_100%", "Alpha-ONE", "delta-one"}},
        {"", "first_seen", false, {"delta-one", "Alpha-ONE", "gamma_100%", "beta-two"}},
        {"", "host", true, {"Alpha-ONE", "beta-two", "delta-one", "gamma_100%"}},
        {"", "host", false, {"gamma_100%", "delta-one", "beta-two", "Alpha-ONE"}},
        // Addresses as text: "10.0.0.20" before "10.0.0.3".
        {"", "ip", true, {"beta-two", "Alpha-ONE", "delta-one", "gamma_100%"}},
        {"one", "host", true, {"Alpha-ONE", "delta-one"}},
        {"ALPHA", "host", true, {"Alpha-ONE"}},
        {"10.0.0.3", "host", true, {"Alpha-ONE", "delta-one"}},
        {"10.0.0.", "ip", false, {"Alpha-ONE", "delta-one", "beta-two"}},
        {"%", "host", true, {"gamma_100%"}},
        {"a_1", "host", true, {"gamma_100%"}},
        {"_", "host", true, {"gamma_100%"}},
        {"no such host", "host", true, {}},
    };
    std::string error;
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" by " + c.sort + (c.ascending ? " asc" : " desc"));
        HostListFilter filter;
        filter.text = c.text;
        filter.sort = c.sort;
        filter.ascending = c.ascending;
        HostPage page;
        // Two pages of two cover the four hosts, so joining them checks the order across a page
        // boundary. The first page's total must already count the matches beyond it.
        ASSERT_TRUE(m_store->PageHostsBy(filter, PageRange{2, 0}, page, error)) << error;
        EXPECT_EQ(page.total, static_cast<int64_t>(c.keys.size()));
        HostPage rest;
        ASSERT_TRUE(m_store->PageHostsBy(filter, PageRange{2, 2}, rest, error)) << error;
        std::vector<std::string> keys;
        for (const HostPage* part : {&page, &rest}) {
            for (const HostRow& host : part->hosts) {
                keys.push_back(host.key);
            }
        }
        EXPECT_EQ(keys, c.keys);
    }
}

// Follows an issue through its states: resolved by hand, opened again by a new event, resolved
// once more, and opened by hand.
TEST_P(StoreContract, ResolvedIssueOpensAgainAsRegression)
{
    const model::Event first = AppendOne(MakeEvent("fp-a", kBase, "h"));
    std::string error;
    ASSERT_TRUE(m_store->SetIssueResolved(first.issueId, true, kBase + kHour, error)) << error;
    store::IssueRow issue = Issue(first.issueId);
    EXPECT_EQ(issue.status, "resolved");
    EXPECT_EQ(issue.resolvedMs, kBase + kHour);
    store::IssueFilter open;
    open.status = "open";
    EXPECT_EQ(List(open).total, 0);

    // An event after the resolution opens the same issue again and marks it as a regression. It
    // doesn't start a new issue, so the count goes on to 2.
    AppendOne(MakeEvent("fp-a", kBase + 2 * kHour, "h"));
    issue = Issue(first.issueId);
    EXPECT_EQ(issue.status, "open");
    EXPECT_TRUE(issue.regression);
    EXPECT_EQ(issue.count, 2);

    ASSERT_TRUE(m_store->SetIssueResolved(first.issueId, true, kBase + 3 * kHour, error));
    // Resolving again clears the regression mark, so the mark speaks of the time since the latest
    // resolution.
    EXPECT_FALSE(Issue(first.issueId).regression);
    ASSERT_TRUE(m_store->SetIssueResolved(first.issueId, false, kBase + 4 * kHour, error));
    EXPECT_EQ(Issue(first.issueId).status, "open");
    // Resolving an issue that doesn't exist must fail rather than report success for a change to
    // no rows.
    EXPECT_FALSE(m_store->SetIssueResolved(424242, true, kBase, error));
}

// Covers what a finished analysis may change: an event can get a new fingerprint and title, which
// moves it to another issue, or just a status. Both issues' figures must be right after a move.
TEST_P(StoreContract, AnalysisMovesAnEventAndLinksEvents)
{
    std::vector<model::Event> batch = {
        MakeEvent("fp-dump", kBase, "host-1", "10.0.0.1", model::EventKind::kCoreDump),
        MakeEvent("fp-dump", kBase + kHour, "host-2", "10.0.0.2", model::EventKind::kCoreDump),
        MakeEvent("fp-crash", kBase + 2 * kHour, "host-1", "10.0.0.1", model::EventKind::kCrash),
    };
    Append(batch);
    std::string error;
    // A non-empty fingerprint regroups the event. As no issue has this one yet, a new issue is
    // created and takes the event's kind and the given title.
    ASSERT_TRUE(m_store->UpdateAnalysis(batch[1].id, R"({"frames":[]})", "done", "fp-frames",
                                        "SIGSEGV in Parser::Read", error))
        << error;
    model::Event moved;
    ASSERT_TRUE(m_store->GetEvent(batch[1].id, moved, error)) << error;
    EXPECT_EQ(moved.analysis, R"({"frames":[]})");
    EXPECT_EQ(moved.analysisStatus, "done");
    EXPECT_EQ(moved.fingerprint, "fp-frames");
    EXPECT_EQ(moved.title, "SIGSEGV in Parser::Read");
    EXPECT_NE(moved.issueId, batch[1].issueId);
    const store::IssueRow left = Issue(batch[0].issueId);
    EXPECT_EQ(left.count, 1);
    EXPECT_EQ(left.hosts, 1);
    // The moved event was the issue's latest, so last seen has to go back from kBase + kHour to
    // kBase. Subtracting one from the count isn't enough: the times and hosts have to follow the
    // events that remain.
    EXPECT_EQ(left.lastSeenMs, kBase);
    const store::IssueRow target = Issue(moved.issueId);
    EXPECT_EQ(target.count, 1);
    EXPECT_EQ(target.title, "SIGSEGV in Parser::Read");
    EXPECT_EQ(target.kind, "core-dump");

    // The last event of an issue moves: the issue goes.
    ASSERT_TRUE(m_store->UpdateAnalysis(batch[0].id, "{}", "done", "fp-frames", "", error));
    store::IssueRow gone;
    // No issue is left with a count of zero, so an id kept from before a move may no longer
    // resolve to an issue.
    EXPECT_FALSE(m_store->GetIssue(batch[0].issueId, gone, error));
    EXPECT_EQ(Issue(moved.issueId).count, 2);
    EXPECT_EQ(Issue(moved.issueId).hosts, 2);

    // Status alone: the event stays where it is.
    ASSERT_TRUE(m_store->UpdateAnalysis(batch[2].id, "", "failed: no symbols", "", "", error));
    model::Event crash;
    ASSERT_TRUE(m_store->GetEvent(batch[2].id, crash, error));
    EXPECT_EQ(crash.issueId, batch[2].issueId);
    EXPECT_EQ(crash.analysisStatus, "failed: no symbols");
    EXPECT_FALSE(m_store->UpdateAnalysis(999999, "", "done", "", "", error));

    ASSERT_TRUE(m_store->LinkEvents(batch[2].id, batch[0].id, error)) << error;
    model::Event dump;
    ASSERT_TRUE(m_store->GetEvent(batch[0].id, dump, error));
    ASSERT_TRUE(m_store->GetEvent(batch[2].id, crash, error));
    // One call sets the link on both events, so either one leads to the other.
    EXPECT_EQ(dump.linkedEventId, batch[2].id);
    EXPECT_EQ(crash.linkedEventId, batch[0].id);
    EXPECT_FALSE(m_store->LinkEvents(batch[2].id, 999999, error));
}

// What serve says at start after an upgrade: the events older rules grouped.
TEST_P(StoreContract, CountsEventsGroupedByOlderRules)
{
    // Two events of version 1 and one each of versions 2 and 3.
    std::vector<model::Event> events;
    for (int version : {1, 1, 2, 3}) {
        model::Event event = MakeEvent("fp-v" + std::to_string(version), kBase + version, "host-1");
        event.groupingVersion = version;
        events.push_back(event);
    }
    Append(events);
    // The comparison is strict: before version 2 there are the two events of version 1, and the
    // event of version 2 itself doesn't count.
    const struct {
        int version;
        int64_t older;
    } cases[] = {{1, 0}, {2, 2}, {3, 3}, {4, 4}};
    for (const auto& c : cases) {
        int64_t count = -1;
        std::string error;
        ASSERT_TRUE(m_store->CountGroupedBefore(c.version, count, error)) << error;
        EXPECT_EQ(count, c.older) << "before version " << c.version;
    }
}

// Changes the grouping of stored events through a callback and checks that merged issues get
// correct figures, while an issue whose fingerprint stays keeps its id and status.
TEST_P(StoreContract, RegroupRebuildsIssuesAndKeepsTheirState)
{
    std::vector<model::Event> batch = {
        MakeEvent("v1-disk-sda", kBase, "host-1"),
        MakeEvent("v1-disk-sdb", kBase + kHour, "host-2"),
        MakeEvent("v1-other", kBase + 2 * kHour, "host-1"),
    };
    Append(batch);
    std::string error;
    // The resolution time lies before this issue's own event. Regrouping must not treat that event
    // as a new arrival, which would open the issue again.
    ASSERT_TRUE(m_store->SetIssueResolved(batch[2].issueId, true, kBase, error));
    int64_t changed = 0;
    // The callback edits each event in place, and the store then rebuilds the issues from the
    // results. Here two fingerprints merge into one and the third keeps its own.
    ASSERT_TRUE(m_store->Regroup(
        [](model::Event& event) {
            event.groupingVersion = 2;
            if (event.fingerprint.rfind("v1-disk", 0) == 0) {
                event.fingerprint = "v2-disk";
                event.title = "disk <name>";
            }
        },
        changed, error))
        << error;
    // The third event counts as changed although only its groupingVersion differs.
    EXPECT_EQ(changed, 3);
    store::IssuePage page = List();
    ASSERT_EQ(page.total, 2);
    // A reference into page, which is why page isn't reassigned below. The lookup tries both rows
    // so that the test doesn't depend on the list's order.
    const store::IssueRow& disk =
        page.issues[0].fingerprint == "v2-disk" ? page.issues[0] : page.issues[1];
    EXPECT_EQ(disk.fingerprint, "v2-disk");
    EXPECT_EQ(disk.count, 2);
    EXPECT_EQ(disk.hosts, 2);
    EXPECT_EQ(disk.title, "disk <name>");
    EXPECT_EQ(disk.firstSeenMs, kBase);
    EXPECT_EQ(disk.lastSeenMs, kBase + kHour);
    // The untouched issue keeps its id and its resolution.
    const store::IssueRow other = Issue(batch[2].issueId);
    EXPECT_EQ(other.status, "resolved");
    EXPECT_EQ(other.count, 1);
    model::Event event;
    ASSERT_TRUE(m_store->GetEvent(batch[0].id, event, error));
    EXPECT_EQ(event.issueId, disk.id);
    EXPECT_EQ(event.groupingVersion, 2);
    std::vector<store::Bucket> buckets;
    ASSERT_TRUE(m_store->Counts(disk.id, "hour", kBase, 0, buckets, error));
    // The hourly counts have to move to the merged issue as well, one bucket for each of its two
    // events.
    EXPECT_EQ(buckets.size(), 2u);
}

// Pruning by age has to remove the old events, the issues left empty and the content no event
// refers to, while keeping content that a recent event still uses.
TEST_P(StoreContract, PruneRemovesOldEventsAndContentNoEventKeeps)
{
    // Relative to the clock: pruning spares content files written in the
    // last minutes, which these are not an hour from now.
    const int64_t now = NowMs() + kHour;
    const std::string shared = PutBlob("shared core dump");
    const std::string lonely = PutBlob("old memory map");
    std::vector<model::Event> batch = {
        MakeEvent("fp-a", now - 100 * kDay, "host-1", "10.0.0.1", model::EventKind::kCoreDump),
        MakeEvent("fp-a", now - 95 * kDay, "host-2", "10.0.0.2", model::EventKind::kMemoryMap),
        MakeEvent("fp-a", now - kDay, "host-1", "10.0.0.1", model::EventKind::kCoreDump),
        MakeEvent("fp-old", now - 99 * kDay, "host-3"),
    };
    // The shared content belongs to an expired event and to a recent one. The recent one has to
    // keep it alive, so removing an event can't simply remove its file.
    batch[0].blobSha256 = shared;
    batch[1].blobSha256 = lonely;
    batch[2].blobSha256 = shared;
    Append(batch);
    // Put after the append and named by no event, so pruning has to find it in the blob store
    // itself and not through the events it removes.
    const std::string stray = PutBlob("written, but its report never stored");

    store::PrunePolicy policy;
    policy.retainDays = 90;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(m_store->Prune(policy, now, result, error)) << error;
    // The events 100, 95 and 99 days old exceed the 90 days. The two files removed are lonely,
    // whose event went, and stray.
    EXPECT_EQ(result.eventsRemoved, 3);
    EXPECT_EQ(result.blobsRemoved, 2);
    EXPECT_EQ(Events().size(), 1u);
    const store::IssueRow a = Issue(batch[0].issueId);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.hosts, 1);
    // The remaining event is the newest, so first seen has to move forward from 100 days ago to
    // yesterday.
    EXPECT_EQ(a.firstSeenMs, now - kDay);
    store::IssueRow gone;
    EXPECT_FALSE(m_store->GetIssue(batch[3].issueId, gone, error));
    EXPECT_TRUE(m_store->Blobs().Exists(shared));
    EXPECT_FALSE(m_store->Blobs().Exists(lonely));
    EXPECT_FALSE(m_store->Blobs().Exists(stray));
    store::HostRow host;
    // A host outlives its events. host-2 can still be looked up, but its counts by kind are empty.
    ASSERT_TRUE(m_store->GetHost("host-2", host, error));
    EXPECT_TRUE(host.countsByKind.empty());
    std::vector<store::Bucket> buckets;
    // With no bounds this returns each day that is still counted. The pruned days must be gone and
    // not left as buckets with a count of 0.
    ASSERT_TRUE(m_store->Counts(0, "day", 0, 0, buckets, error));
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0].count, 1);

    // A second run finds nothing more to do.
    ASSERT_TRUE(m_store->Prune(policy, now, result, error)) << error;
    // The result object is reused, so each run has to reset the figures and not add to them.
    EXPECT_EQ(result.eventsRemoved, 0);
    EXPECT_EQ(result.blobsRemoved, 0);
}

TEST_P(StoreContract, PruneCutsAtTheRetentionToTheMillisecond)
{
    const int64_t now = NowMs() + kHour;
    // The cutoff is tied to the clock and generally falls inside an hour. Deleting by whole hours
    // or days would therefore take or keep the wrong events around it.
    const int64_t cutoff = now - 90 * kDay;
    std::vector<model::Event> batch = {
        MakeEvent("fp-edge", cutoff - kHour, "host-1"),
        MakeEvent("fp-edge", cutoff - 1, "host-1"),
        MakeEvent("fp-edge", cutoff, "host-1"),
        MakeEvent("fp-edge", cutoff + 1, "host-1"),
    };
    Append(batch);

    store::PrunePolicy policy;
    policy.retainDays = 90;
    store::PruneResult result;
    std::string error;
    ASSERT_TRUE(m_store->Prune(policy, now, result, error)) << error;
    // An event goes when it was received before the cutoff. The one at cutoff - 1 is removed, and
    // the one exactly at the cutoff stays.
    EXPECT_EQ(result.eventsRemoved, 2);
    std::vector<int64_t> kept;
    for (const model::Event& event : Events()) {
        kept.push_back(event.receivedMs);
    }
    EXPECT_EQ(kept, (std::vector<int64_t>{cutoff + 1, cutoff}));
    const store::IssueRow issue = Issue(batch[0].issueId);
    // The kept and removed events belong to one issue, so its count and first-seen time have to be
    // worked out again from the two that remain.
    EXPECT_EQ(issue.count, 2);
    EXPECT_EQ(issue.firstSeenMs, cutoff);
}

// Pruning to a size works in two stages: content files go first, oldest first, and events go only
// if that doesn't free enough.
TEST_P(StoreContract, PruneToASizeEvictsOldestContentThenOldestEvents)
{
    const int64_t now = NowMs() + kHour;
    std::vector<model::Event> batch;
    std::vector<std::string> blobs;
    for (int i = 0; i < 3; ++i) {
        // Each file is 1 MiB of one letter plus a digit, 1048577 bytes, and the three differ, so
        // each is stored as a file of its own.
        std::string content(1024 * 1024, static_cast<char>('a' + i));
        content += std::to_string(i);
        blobs.push_back(PutBlob(content));
        // Ten, nine and eight days old, so blobs[0] is the oldest and should go first.
        model::Event event = MakeEvent("fp-dump", now - (10 - i) * kDay, "host-1", "10.0.0.1",
                                       model::EventKind::kCoreDump);
        event.blobSha256 = blobs.back();
        event.blobSize = static_cast<int64_t>(content.size());
        batch.push_back(event);
    }
    for (int i = 0; i < 200; ++i) {
        batch.push_back(MakeEvent("fp-" + std::to_string(i), now - 5 * kDay + i, "host-2"));
    }
    Append(batch);
    store::StoreStats stats;
    std::string error;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.blobBytes, 3 * (1024 * 1024 + 1));

    // Room for the database and one and a half files: the two oldest go,
    // their events stay.
    store::PrunePolicy policy;
    // Zero turns the age limit off, so whatever is removed here goes because of the size.
    // Otherwise events up to ten days old would not survive.
    policy.retainDays = 0;
    // The bound leaves 1572864 bytes for content. Three files take 3145731, two take 2097154, and
    // one takes 1048577 and fits, so exactly two have to go. Measuring the database first keeps
    // the test independent of how much space a backend needs.
    policy.maxStoreBytes = stats.databaseBytes + 1536 * 1024;
    store::PruneResult result;
    ASSERT_TRUE(m_store->Prune(policy, now, result, error)) << error;
    EXPECT_EQ(result.blobsRemoved, 2);
    EXPECT_EQ(result.eventsRemoved, 0);
    EXPECT_FALSE(m_store->Blobs().Exists(blobs[0]));
    EXPECT_FALSE(m_store->Blobs().Exists(blobs[1]));
    EXPECT_TRUE(m_store->Blobs().Exists(blobs[2]));
    model::Event kept;
    ASSERT_TRUE(m_store->GetEvent(batch[0].id, kept, error)) << error;
    // The event keeps the hash of content that is gone, so a reader must be ready for a blobSha256
    // with no file behind it.
    EXPECT_EQ(kept.blobSha256, blobs[0]);

    // No room at all: events go too, oldest first, until the bound holds or
    // nothing is left.
    policy.maxStoreBytes = 1;
    ASSERT_TRUE(m_store->Prune(policy, now, result, error)) << error;
    // Even an empty database takes more than one byte, so the bound can't be met. Pruning must
    // stop once the 203 events are gone, and still report success.
    EXPECT_EQ(result.eventsRemoved, static_cast<int64_t>(batch.size()));
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    EXPECT_EQ(stats.events, 0);
    EXPECT_EQ(stats.issues, 0);
    EXPECT_EQ(stats.blobBytes, 0);
    EXPECT_FALSE(m_store->Blobs().Exists(blobs[2]));
    // New events still get fresh ids.
    const model::Event next = AppendOne(MakeEvent("fp-new", now, "host-1"));
    // Ids aren't used again even after the store was emptied. A reused id could make an old cursor
    // or link point to the wrong event.
    EXPECT_GT(next.id, batch.back().id);
}

TEST_P(StoreContract, ConcurrentAppendsAndReadsLandOnce)
{
    // Creates host "h" before the threads start. They all report from this host, so they compete
    // for its record while each writes an issue of its own.
    AppendOne(MakeEvent("fp-a", kBase, "h"));
    // Four threads append and read at once; every event lands once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        // Batch, page and error are local to the thread, and m_store is the one object they share.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                std::vector<model::Event> batch = {
                    MakeEvent("fp-" + std::to_string(t), kBase + i, "h")};
                std::string error;
                EXPECT_TRUE(m_store->Append(batch, error)) << error;
                store::IssuePage page;
                EXPECT_TRUE(m_store->ListIssues(store::IssueFilter(), page, error)) << error;
            }
        });
    }
    for (std::thread& thread : threads) {
        // The threads use m_store through this, so they have to end before the totals are read and
        // before the fixture is torn down.
        thread.join();
    }
    store::StoreStats stats;
    std::string error;
    ASSERT_TRUE(m_store->Stats(stats, error)) << error;
    // One event from the start plus 4 times 25. The issues are fp-a and one for each thread.
    EXPECT_EQ(stats.events, 101);
    EXPECT_EQ(stats.issues, 5);
}

// Runs each test above once per backend. The backend's name becomes part of the test name, so
// names must be unique and use only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(StoreBackends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& param) {
                             return param.param.name;
                         });

}  // namespace

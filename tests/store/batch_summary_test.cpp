// Folding a batch of events into the rows both backends write: each row
// once, with what every event of the batch adds to it.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BatchSummary.h"
#include "StoreRules.h"

namespace {

using namespace store;
using model::Event;
using model::EventKind;

constexpr int64_t kHour = store::kHourMs;

// Leaves kind, version and blob as a new Event has them. The expected rows below rely on that:
// such an event counts as kind error and adds no version or blob row.
Event Report(const std::string& fingerprint, const std::string& uuid, const std::string& ip,
             int64_t receivedMs)
{
    Event event;
    event.fingerprint = fingerprint;
    event.hostUuid = uuid;
    event.hostIp = ip;
    event.receivedMs = receivedMs;
    event.title = "title of " + fingerprint;
    event.app = "agent";
    return event;
}

// Like the helpers after it, takes the event by value and returns the changed copy, so calls can
// wrap Report and one event is written as a single expression.
Event WithVersion(Event event, const std::string& version)
{
    event.clientVersion = version;
    return event;
}

Event WithTitle(Event event, const std::string& title)
{
    event.title = title;
    return event;
}

Event WithKind(Event event, EventKind kind)
{
    event.kind = kind;
    return event;
}

Event WithBlob(Event event, const std::string& sha256, int64_t size)
{
    event.blobSha256 = sha256;
    event.blobSize = size;
    return event;
}

// Every row of the summary as a line, in the summary's order; rows name
// their issue by fingerprint and their host by key.
std::vector<std::string> Describe(const BatchSummary& batch, size_t events)
{
    std::vector<std::string> lines;
    // Rows hold positions in Issues() and Hosts(), not names; these turn a position back into its
    // key so that expected lines can be read.
    const auto fp = [&](size_t issue) { return batch.Issues()[issue].first->fingerprint; };
    const auto key = [&](size_t host) { return batch.Hosts()[host].key; };
    const auto n = [](int64_t value) { return std::to_string(value); };
    // The time range is the lowest and highest receivedMs, whatever the order of arrival: 20, 40,
    // 10 give 10..40. The title is that of the first event, so a later one with another title does
    // not change it.
    for (const BatchSummary::Issue& row : batch.Issues()) {
        lines.push_back("issue " + row.first->fingerprint + " '" + row.first->title + "' " +
                        n(row.firstMs) + ".." + n(row.lastMs) + " x" + n(row.count));
    }
    // A host's address and UUID come from its newest event, which also gives the upper end of the
    // range. With times 20, 40, 10 the event at 40 supplies the address; when two share the
    // highest time, as with 8 and 8 in a case below, the later in the batch wins.
    for (const BatchSummary::Host& row : batch.Hosts()) {
        lines.push_back("host " + row.key + " uuid '" + row.latest->hostUuid + "' ip " +
                        row.latest->hostIp + " " + n(row.firstMs) + ".." +
                        n(row.latest->receivedMs));
    }
    for (const BatchSummary::IssueHost& row : batch.IssueHosts()) {
        lines.push_back("issue-host " + fp(row.issue) + " " + key(row.host) + " x" + n(row.count) +
                        " last " + n(row.lastMs));
    }
    // An event without a version adds no row here but still counts for its issue: versions 1.0,
    // 1.0, 2.0, none, 1.0 give 1.0 x3 and 2.0 x1 under an issue of x5.
    for (const BatchSummary::IssueVersion& row : batch.IssueVersions()) {
        lines.push_back("issue-version " + fp(row.issue) + " " + std::string(row.version) + " x" +
                        n(row.count));
    }
    for (const BatchSummary::IssueHour& row : batch.IssueHours()) {
        lines.push_back("issue-hour " + fp(row.issue) + " " + n(row.hourMs) + " x" + n(row.count));
    }
    for (const BatchSummary::HostVersion& row : batch.HostVersions()) {
        lines.push_back("host-version " + key(row.host) + " " + std::string(row.version));
    }
    for (const BatchSummary::HostKind& row : batch.HostKinds()) {
        lines.push_back("host-kind " + key(row.host) + " " + std::string(EventKindName(row.kind)) +
                        " x" + n(row.count));
    }
    // A hash named again adds no row and keeps its first time: s1 at 9 and again at 11 is one blob
    // stored at 9.
    for (const BatchSummary::Blob& row : batch.Blobs()) {
        lines.push_back("blob " + row.first->blobSha256 + " " + n(row.first->blobSize) +
                        " stored " + n(row.first->receivedMs));
    }
    // One line ties each event to its issue and host rows, so wrong positions show up even if the
    // counts are right.
    std::string of = "events";
    for (size_t i = 0; i < events; ++i) {
        of += " " + fp(batch.IssueOf(i)) + "@" + key(batch.HostOf(i));
    }
    lines.push_back(of);
    return lines;
}

// rows must follow Describe's order: table by table, and within a table by first appearance in the
// batch.
struct FoldCase {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> rows;
};

// Each time goes to the hour it falls in, negative times too; at the ends
// of the range there is no hour to go down to and none may wrap around.
TEST(BatchSummary, EveryTimeHasAnHourEvenAtTheEndsOfTheRange)
{
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Rounding goes down, not toward zero, so -1 belongs to -kHour. C++ gives % the sign of the
    // left side: kMin % kHour is -775808, so kMin - kMin % kHour lies 775808 ms above kMin. That
    // is the lowest whole hour that fits, and times below it are put there, since going down would
    // overflow. The last case is the final millisecond of that hour.
    const struct {
        int64_t ms;
        int64_t hour;
    } cases[] = {
        {0, 0},
        {kHour - 1, 0},
        {kHour, kHour},
        {-1, -kHour},
        {-kHour, -kHour},
        {-kHour - 1, -2 * kHour},
        {kMax, kMax - kMax % kHour},
        {kMin, kMin - kMin % kHour},  // the lowest whole hour, not a wrap
        {kMin + 1, kMin - kMin % kHour},
        {kMin - kMin % kHour - 1 + kHour, kMin - kMin % kHour},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store::FloorTo(c.ms, kHour), c.hour) << c.ms;
    }
    std::vector<model::Event> events(2);
    events[0].receivedMs = kMin;
    events[1].receivedMs = kMax;
    for (model::Event& event : events) {
        event.fingerprint = "f";
        event.hostUuid = "h";
    }
    const BatchSummary batch(events);
    ASSERT_EQ(batch.IssueHours().size(), 2u);
    for (const BatchSummary::IssueHour& row : batch.IssueHours()) {
        EXPECT_TRUE(row.hourMs == kMin - kMin % kHour || row.hourMs == kMax - kMax % kHour)
            << row.hourMs;
    }
}

TEST(BatchSummary, FoldsEachRowOnceWithWhatItsEventsAdd)
{
    const std::vector<FoldCase> cases = {
        {"several events of one issue from one host",
         {Report("a", "u1", "10.0.0.1", 20), Report("a", "u1", "10.0.0.2", 40),
          Report("a", "u1", "10.0.0.3", 10)},
         {"issue a 'title of a' 10..40 x3", "host u1 uuid 'u1' ip 10.0.0.2 10..40",
          "issue-host a u1 x3 last 40", "issue-hour a 0 x3", "host-kind u1 error x3",
          "events a@u1 a@u1 a@u1"}},
        {"one host on two issues, kinds counted per host",
         {Report("a", "u1", "10.0.0.1", 5),
          WithKind(Report("b", "u1", "10.0.0.1", 6), EventKind::kCrash),
          Report("a", "u1", "10.0.0.1", 7)},
         {"issue a 'title of a' 5..7 x2", "issue b 'title of b' 6..6 x1",
          "host u1 uuid 'u1' ip 10.0.0.1 5..7", "issue-host a u1 x2 last 7",
          "issue-host b u1 x1 last 6", "issue-hour a 0 x2", "issue-hour b 0 x1",
          "host-kind u1 error x2", "host-kind u1 crash x1", "events a@u1 b@u1 a@u1"}},
        {"hour boundaries, before the epoch too",
         {Report("a", "u1", "i", kHour - 1), Report("a", "u1", "i", kHour),
          Report("a", "u1", "i", 2 * kHour - 1), Report("a", "u1", "i", -1)},
         {"issue a 'title of a' -1..7199999 x4", "host u1 uuid 'u1' ip i -1..7199999",
          "issue-host a u1 x4 last 7199999", "issue-hour a 0 x1", "issue-hour a 3600000 x2",
          "issue-hour a -3600000 x1", "host-kind u1 error x4", "events a@u1 a@u1 a@u1 a@u1"}},
        {"client versions per issue and per host; an empty one counts nowhere",
         {WithVersion(Report("a", "u1", "i", 1), "1.0"),
          WithVersion(Report("a", "u2", "i", 2), "1.0"),
          WithVersion(Report("a", "u1", "i", 3), "2.0"), Report("a", "u1", "i", 4),
          WithVersion(Report("a", "u1", "i", 5), "1.0")},
         {"issue a 'title of a' 1..5 x5", "host u1 uuid 'u1' ip i 1..5",
          "host u2 uuid 'u2' ip i 2..2", "issue-host a u1 x4 last 5", "issue-host a u2 x1 last 2",
          "issue-version a 1.0 x3", "issue-version a 2.0 x1", "issue-hour a 0 x5",
          "host-version u1 1.0", "host-version u2 1.0", "host-version u1 2.0",
          "host-kind u1 error x4", "host-kind u2 error x1", "events a@u1 a@u2 a@u1 a@u1 a@u1"}},
        {"a new issue between two events of another; names from each one's first event",
         {Report("a", "u1", "i", 1), WithTitle(Report("b", "u1", "i", 2), "first b"),
          WithTitle(Report("a", "u1", "i", 3), "later a"),
          WithTitle(Report("b", "u1", "i", 4), "later b")},
         {"issue a 'title of a' 1..3 x2", "issue b 'first b' 2..4 x2",
          "host u1 uuid 'u1' ip i 1..4", "issue-host a u1 x2 last 3", "issue-host b u1 x2 last 4",
          "issue-hour a 0 x2", "issue-hour b 0 x2", "host-kind u1 error x4",
          "events a@u1 b@u1 a@u1 b@u1"}},
        {"a host without UUID is its IP; the later of two at one time gives the IP",
         {Report("a", "", "10.0.0.9", 8), Report("a", "ip:10.0.0.9", "10.0.0.7", 8),
          Report("a", "", "10.0.0.8", 3)},
         {"issue a 'title of a' 3..8 x3", "host ip:10.0.0.9 uuid 'ip:10.0.0.9' ip 10.0.0.7 8..8",
          "host ip:10.0.0.8 uuid '' ip 10.0.0.8 3..3", "issue-host a ip:10.0.0.9 x2 last 8",
          "issue-host a ip:10.0.0.8 x1 last 3", "issue-hour a 0 x3",
          "host-kind ip:10.0.0.9 error x2", "host-kind ip:10.0.0.8 error x1",
          "events a@ip:10.0.0.9 a@ip:10.0.0.9 a@ip:10.0.0.8"}},
        {"a blob named twice is one, as its first event gave it",
         {WithBlob(Report("a", "u1", "i", 9), "s1", 100), Report("a", "u1", "i", 10),
          WithBlob(Report("b", "u1", "i", 11), "s1", 100),
          WithBlob(Report("b", "u1", "i", 12), "s2", 7)},
         {"issue a 'title of a' 9..10 x2", "issue b 'title of b' 11..12 x2",
          "host u1 uuid 'u1' ip i 9..12", "issue-host a u1 x2 last 10",
          "issue-host b u1 x2 last 12", "issue-hour a 0 x2", "issue-hour b 0 x2",
          "host-kind u1 error x4", "blob s1 100 stored 9", "blob s2 7 stored 12",
          "events a@u1 a@u1 b@u1 b@u1"}},
    };
    for (const FoldCase& c : cases) {
        const BatchSummary batch(c.events);
        EXPECT_EQ(Describe(batch, c.events.size()), c.rows) << c.name;
    }
}

TEST(BatchSummary, EventsAddedOneByOneFoldAsABatch)
{
    // The data has a repeated issue, a repeated host and a second hour, so Add must find old rows
    // as well as make new ones.
    const std::vector<Event> events = {Report("a", "u1", "i", 1), Report("b", "u2", "i", 2),
                                       Report("a", "u2", "i", kHour)};
    BatchSummary added;
    for (const Event& event : events) {
        added.Add(event);
    }
    EXPECT_EQ(Describe(added, events.size()), Describe(BatchSummary(events), events.size()));
}

// The lists hold positions sorted by key; the rows themselves stay in arrival order. Sorted keys
// let two writers with overlapping batches lock shared rows in the same order, so that they do not
// wait for each other in a circle.
TEST(BatchSummary, OrdersByKeyBytesForLocking)
{
    const std::vector<Event> events = {
        WithBlob(Report("c", "u2", "i", 1), "s9", 1), WithBlob(Report("a", "", "i", 2), "s1", 1),
        WithBlob(Report("b", "U3", "i", 3), "s5", 1), Report("c", "u2", "i", 4)};
    // The fourth event repeats c and u2 and carries no blob, so it adds no position. Issues c, a,
    // b stand at 0, 1, 2, so the order a, b, c reads 1, 2, 0.
    const BatchSummary batch(events);
    // Arrival order: c, a, b; hosts u2, ip:i, U3; blobs s9, s1, s5.
    EXPECT_EQ(batch.IssuesByFingerprint(), (std::vector<size_t>{1, 2, 0}));
    EXPECT_EQ(batch.HostsByKey(), (std::vector<size_t>{2, 1, 0}));  // "U3" < "ip:i" < "u2"
    EXPECT_EQ(batch.BlobsBySha256(), (std::vector<size_t>{1, 2, 0}));
}

// A large batch against a plain fold by ordered maps: the hashed tables
// grow many times and must find every row again.
TEST(BatchSummary, ALargeBatchCountsAsAFoldByKeys)
{
    std::vector<Event> events;
    // Issue and host depend on i modulo 300 and 500, so the pattern repeats after 1500 events:
    // 1500 issue and host pairs of 4 events each, and 20 events per issue. Times run to 5999 * 997
    // = 5981003 ms, which is in the second hour, so each issue has two hour rows.
    for (int i = 0; i < 6000; ++i) {
        // 7 and 11 share no factor with 300 or 500: every pair comes up.
        Event event = Report("fp" + std::to_string(i * 7 % 300), "u" + std::to_string(i * 11 % 500),
                             "i", static_cast<int64_t>(i) * 997);
        event.clientVersion = "v" + std::to_string(i % 3);
        events.push_back(event);
    }
    const BatchSummary batch(events);

    std::map<std::string, int64_t> issues;
    std::map<std::pair<std::string, std::string>, int64_t> issueHosts;
    std::map<std::pair<std::string, int64_t>, int64_t> issueHours;
    std::set<std::pair<std::string, std::string>> hostVersions;
    // hostUuid can stand for the host key, and each version can be inserted, only because neither
    // is empty in this data.
    for (const Event& event : events) {
        ++issues[event.fingerprint];
        ++issueHosts[{event.fingerprint, event.hostUuid}];
        ++issueHours[{event.fingerprint, store::FloorTo(event.receivedMs, kHour)}];
        hostVersions.insert({event.hostUuid, event.clientVersion});
    }
    // The sizes are compared before the lookups because operator[] adds missing keys to the maps.
    // A row the reference lacks is then compared with 0.
    ASSERT_EQ(batch.Issues().size(), issues.size());
    ASSERT_EQ(batch.Hosts().size(), 500u);
    ASSERT_EQ(batch.IssueHosts().size(), issueHosts.size());
    ASSERT_EQ(batch.IssueHours().size(), issueHours.size());
    ASSERT_EQ(batch.HostVersions().size(), hostVersions.size());
    for (const BatchSummary::Issue& row : batch.Issues()) {
        EXPECT_EQ(row.count, issues[row.first->fingerprint]) << row.first->fingerprint;
    }
    for (const BatchSummary::IssueHost& row : batch.IssueHosts()) {
        const auto key = std::make_pair(batch.Issues()[row.issue].first->fingerprint,
                                        batch.Hosts()[row.host].key);
        EXPECT_EQ(row.count, issueHosts[key]) << key.first << " " << key.second;
    }
    for (const BatchSummary::IssueHour& row : batch.IssueHours()) {
        const auto key = std::make_pair(batch.Issues()[row.issue].first->fingerprint, row.hourMs);
        EXPECT_EQ(row.count, issueHours[key]) << key.first << " " << key.second;
    }
    // Each event must lead back to its own keys after the tables have grown; ASSERT stops at the
    // first that does not.
    for (size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(batch.Issues()[batch.IssueOf(i)].first->fingerprint, events[i].fingerprint);
        ASSERT_EQ(batch.Hosts()[batch.HostOf(i)].key, events[i].hostUuid);
    }
}

}  // namespace

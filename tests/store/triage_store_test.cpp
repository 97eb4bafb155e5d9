// Triage and releases, the same for every backend: what a resolve in a
// version, an ignore and a snooze do as events arrive, the history of each
// change, bulk changes, and the figures per client version.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GroupingOverrides.h"
#include "StoreBackends.h"
#include "TempDir.h"
#include "TriageRules.h"

namespace {

using namespace store;

// Times here are in milliseconds. kBase is midnight UTC, so kBase + n * kDay is itself the start
// of a day and can be compared with dayMs directly.
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kDay = 24 * kHour;
// 2026-12-20T00:00:00Z
constexpr int64_t kBase = 1797724800000;

model::Event MakeEvent(const std::string& fingerprint, int64_t receivedMs,
                       const std::string& version = "5.9")
{
    model::Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = model::EventKind::kError;
    event.app = "vexil-agent";
    event.hostIp = "10.0.0.1";
    event.hostUuid = "host-1";
    event.clientVersion = version;
    // RegroupKeepingOverrides cuts the fingerprint back out of this title, so the prefix must be
    // the same in both places.
    event.title = "title of " + fingerprint;
    event.fingerprint = fingerprint;
    event.groupingVersion = 1;
    event.record = R"({"type":"err_log"})";
    event.bodySize = 100;
    return event;
}

// The default time lies after a first event at kBase and before arrivals from kBase + 2 h on.
// Fields that belong to one action, such as untilMs or assignee, are left to the caller.
TriageChange Change(const std::string& action, int64_t atMs = kBase + kHour)
{
    TriageChange change;
    change.action = action;
    change.actor = "alice";
    change.atMs = atMs;
    return change;
}

// Gives each test a store of its own on one backend, opened in SetUp. Helpers that return a value
// check with EXPECT, since gtest's ASSERT macros need a function returning void; after a failed
// call the test therefore runs on.
class TriageStore : public ::testing::TestWithParam<StoreBackend> {
protected:
    void SetUp() override
    {
        std::string reason;
        m_options = GetParam().fresh(m_dir.path(), reason);
        // An empty location means the backend cannot be used here, and reason says why. A skip in
        // SetUp keeps the test body from running, so m_store is not used while null.
        if (m_options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        std::string error;
        m_store = OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }

    int64_t AppendOne(const model::Event& event)
    {
        std::vector<model::Event> batch{event};
        std::string error;
        EXPECT_TRUE(m_store->Append(batch, error)) << error;
        return batch[0].issueId;
    }

    // A failed ASSERT leaves this helper but not the test that called it.
    void Triage(int64_t id, const TriageChange& change)
    {
        int64_t changed = 0;
        std::string error;
        ASSERT_TRUE(m_store->TriageIssues({id}, change, changed, error)) << error;
        ASSERT_EQ(changed, 1);
    }

    IssueRow Issue(int64_t id)
    {
        IssueRow issue;
        std::string error;
        EXPECT_TRUE(m_store->GetIssue(id, issue, error)) << error;
        return issue;
    }

    std::vector<IssueHistoryRow> History(int64_t id)
    {
        std::vector<IssueHistoryRow> rows;
        std::string error;
        EXPECT_TRUE(m_store->IssueHistory(id, rows, error)) << error;
        return rows;
    }

    // Members are destroyed in reverse order, so the store closes before its directory object
    // goes. m_dir must stay above m_store.
    TempDir m_dir;
    StoreOptions m_options;
    std::unique_ptr<Store> m_store;
};

TEST_P(TriageStore, ResolvedInAVersionReopensOnlyForThatVersionOrLater)
{
    struct Case {
        const char* resolvedIn;
        const char* arriving;
        bool regresses;
    };
    // 5.10 is later than 5.9 and 5.9.99 because the parts compare as numbers. 5.10rc1 comes before
    // its release, and an event without a version before any version, so neither reopens the
    // issue. With no version named in the resolve, the next event reopens it, even one that sends
    // no version.
    const Case cases[] = {
        {"5.10", "5.9", false},     {"5.10", "5.10", true}, {"5.10", "5.10.1", true},
        {"5.10", "5.10rc1", false}, {"5.10", "", false},    {"5.10", "6", true},
        {"", "5.9", true},          {"", "", true},         {"5.10", "5.9.99", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("resolved in '") + c.resolvedIn + "', event of '" + c.arriving +
                     "'");
        const std::string fingerprint = "fp-" + std::to_string(n++);
        const int64_t id = AppendOne(MakeEvent(fingerprint, kBase, "5.9"));
        TriageChange resolve = Change("resolve");
        resolve.resolvedInVersion = c.resolvedIn;
        Triage(id, resolve);
        EXPECT_EQ(Issue(id).resolvedInVersion, c.resolvedIn);

        AppendOne(MakeEvent(fingerprint, kBase + 2 * kHour, c.arriving));
        const IssueRow issue = Issue(id);
        EXPECT_EQ(issue.count, 2);
        EXPECT_EQ(issue.status, c.regresses ? "open" : "resolved");
        EXPECT_EQ(issue.regression, c.regresses);
        // When both versions are empty the issue regresses with regressedInVersion still empty, so
        // only the regression flag shows it.
        EXPECT_EQ(issue.regressedInVersion, c.regresses ? c.arriving : "");
        const std::vector<IssueHistoryRow> history = History(id);
        // The resolve gives the first row and the regression, if any, the second. That one has no
        // actor, since an event caused it, and carries the event's received time.
        ASSERT_EQ(history.size(), c.regresses ? 2u : 1u);
        if (c.regresses) {
            EXPECT_EQ(history[1].action, "regressed");
            EXPECT_EQ(history[1].actor, "");
            EXPECT_EQ(history[1].atMs, kBase + 2 * kHour);
        }
    }
}

TEST_P(TriageStore, OneBatchFromOldAndNewVersionsRegressesInTheNewOne)
{
    const int64_t id = AppendOne(MakeEvent("fp", kBase, "5.9"));
    TriageChange resolve = Change("resolve");
    resolve.resolvedInVersion = "5.10";
    Triage(id, resolve);
    // The three share one time. 5.9 falls short of 5.10, while 5.11 and 5.10 both reach it; 5.11,
    // the first of the two in the batch, must be recorded, not the 5.10 that follows it.
    std::vector<model::Event> batch = {MakeEvent("fp", kBase + 2 * kHour, "5.9"),
                                       MakeEvent("fp", kBase + 2 * kHour, "5.11"),
                                       MakeEvent("fp", kBase + 2 * kHour, "5.10")};
    std::string error;
    ASSERT_TRUE(m_store->Append(batch, error)) << error;
    EXPECT_EQ(Issue(id).status, "open");
    EXPECT_EQ(Issue(id).regressedInVersion, "5.11");
}

TEST_P(TriageStore, IgnoreAndSnoozeLapseAtTheirBoundAsEventsArrive)
{
    struct Case {
        const char* name;
        const char* action;
        int64_t untilMs;
        int64_t untilEvents;
        // Events arrive an hour apart from kBase + 2h; the first that ends
        // the ignore (1-based), 0 when none of the five does.
        int lapsesAt;
    };
    // Events 1 to 5 arrive at kBase + 2 h, 3 h, 4 h, 5 h and 6 h (the last 1 ms more). A time
    // bound is inclusive: until kBase + 4 h ends with event 3, which arrives exactly then. The
    // snooze until 5 h + 1 ms outlasts event 4 by that millisecond. An event bound counts arrivals
    // after the change, not the event already there. With both bounds set, the one met first ends
    // the ignore.
    const Case cases[] = {
        {"for good", "ignore", 0, 0, 0},
        {"three more events", "ignore", 0, 3, 3},
        {"until a time", "ignore", kBase + 4 * kHour, 0, 3},
        {"time or events, events first", "ignore", kBase + 10 * kHour, 1, 1},
        {"time or events, time first", "ignore", kBase + 3 * kHour, 4, 2},
        {"snooze", "snooze", kBase + 5 * kHour + 1, 0, 5},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fingerprint = "fp-" + std::to_string(n++);
        const int64_t id = AppendOne(MakeEvent(fingerprint, kBase));
        TriageChange ignore = Change(c.action);
        ignore.untilMs = c.untilMs;
        ignore.untilEvents = c.untilEvents;
        Triage(id, ignore);
        EXPECT_EQ(Issue(id).status, c.action == std::string("ignore") ? "ignored" : "snoozed");
        int lapsedAt = 0;
        // Stops at the first lapse, so lapsedAt names the event that caused it.
        for (int event = 1; event <= 5 && lapsedAt == 0; ++event) {
            AppendOne(MakeEvent(fingerprint, kBase + (1 + event) * kHour + (event == 5 ? 1 : 0)));
            if (Issue(id).status == "open") {
                lapsedAt = event;
            }
        }
        EXPECT_EQ(lapsedAt, c.lapsesAt);
        if (lapsedAt != 0) {
            const IssueRow issue = Issue(id);
            // A lapse opens the issue without counting as a regression, and clears both bounds,
            // even one that was not reached.
            EXPECT_FALSE(issue.regression);
            EXPECT_EQ(issue.untilMs, 0);
            EXPECT_EQ(issue.untilCount, 0);
            EXPECT_EQ(History(id).back().action, "lapsed");
        }
    }
}

TEST_P(TriageStore, HistoryKeepsWhoDidWhatAndWhen)
{
    const int64_t id = AppendOne(MakeEvent("fp", kBase));
    TriageChange assign = Change("assign", kBase + 1);
    assign.assignee = "bob";
    Triage(id, assign);
    TriageChange comment = Change("comment", kBase + 2);
    comment.actor = "bob";
    // Markup and the newline must come back unchanged in the history.
    comment.text = "looks like the disk again <b>\n";
    Triage(id, comment);
    TriageChange resolve = Change("resolve", kBase + 3);
    resolve.resolvedInVersion = "5.10";
    Triage(id, resolve);
    Triage(id, Change("reopen", kBase + 4));

    const IssueRow issue = Issue(id);
    // Reopening clears the version of the resolve but leaves the assignee.
    EXPECT_EQ(issue.assignee, "bob");
    EXPECT_EQ(issue.status, "open");
    EXPECT_EQ(issue.resolvedInVersion, "");
    const std::vector<IssueHistoryRow> history = History(id);
    ASSERT_EQ(history.size(), 4u);
    const char* actions[] = {"assign", "comment", "resolve", "reopen"};
    const char* actors[] = {"alice", "bob", "alice", "alice"};
    for (size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i].issueId, id);
        EXPECT_EQ(history[i].action, actions[i]);
        EXPECT_EQ(history[i].actor, actors[i]);
        EXPECT_EQ(history[i].atMs, kBase + 1 + static_cast<int64_t>(i));
    }
    EXPECT_EQ(history[0].detail, "bob");
    EXPECT_EQ(history[1].detail, comment.text);
    EXPECT_EQ(history[2].detail, "in version 5.10");
}

TEST_P(TriageStore, BulkChangeIsAllOrNothing)
{
    const int64_t a = AppendOne(MakeEvent("fp-a", kBase));
    const int64_t b = AppendOne(MakeEvent("fp-b", kBase));
    int64_t changed = 0;
    std::string error;
    // An id with no issue is passed over: the call succeeds and changed counts just the two that
    // exist.
    ASSERT_TRUE(m_store->TriageIssues({a, 999999, b}, Change("ignore"), changed, error)) << error;
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(Issue(a).status, "ignored");
    EXPECT_EQ(Issue(b).status, "ignored");

    // Changes that are not one leave every issue and its history as it was.
    TriageChange pastSnooze = Change("snooze", kBase + kHour);
    // This snooze would end an hour before the change itself is made, so it is refused.
    pastSnooze.untilMs = kBase;
    TriageChange longComment = Change("comment");
    longComment.text = std::string(kMaxCommentBytes + 1, 'x');
    // The plain "comment" is refused for having no text, "delete" and "" because they name no
    // known action.
    for (const TriageChange& bad :
         {pastSnooze, Change("comment"), longComment, Change("delete"), Change("")}) {
        SCOPED_TRACE(bad.action);
        EXPECT_FALSE(m_store->TriageIssues({a, b}, bad, changed, error));
        // On the first pass changed still holds 2 from the call above, so this also checks that a
        // refused call sets it to 0.
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(Issue(a).status, "ignored");
        EXPECT_EQ(History(a).size(), 1u);
        EXPECT_EQ(History(b).size(), 1u);
    }
}

TEST_P(TriageStore, TriageSurvivesRegroup)
{
    const int64_t id = AppendOne(MakeEvent("fp", kBase));
    TriageChange ignore = Change("ignore");
    ignore.untilEvents = 5;
    Triage(id, ignore);
    TriageChange assign = Change("assign");
    assign.assignee = "bob";
    Triage(id, assign);
    int64_t changed = 0;
    std::string error;
    // The callback leaves the fingerprint alone, so the events group as before and the issue keeps
    // its id along with its triage state.
    ASSERT_TRUE(
        m_store->Regroup([](model::Event& event) { event.groupingVersion = 2; }, changed, error))
        << error;
    const IssueRow issue = Issue(id);
    EXPECT_EQ(issue.status, "ignored");
    // untilCount is the total at which the ignore ends: the one event present when it was set plus
    // the 5 allowed.
    EXPECT_EQ(issue.untilCount, 6);
    EXPECT_EQ(issue.assignee, "bob");
    EXPECT_EQ(History(id).size(), 2u);
}

TEST_P(TriageStore, VersionFiguresInVersionOrder)
{
    // Issue one since 5.9, issue two since 5.10, issue three since 5.10,
    // resolved and reopened by 5.11.
    const int64_t one = AppendOne(MakeEvent("fp-1", kBase, "5.9"));
    AppendOne(MakeEvent("fp-1", kBase + kDay, "5.10"));
    AppendOne(MakeEvent("fp-1", kBase + kDay, "5.10"));
    AppendOne(MakeEvent("fp-2", kBase + kDay, "5.10"));
    const int64_t three = AppendOne(MakeEvent("fp-3", kBase + kDay, "5.10"));
    // No version is named, so the next event reopens the issue whatever its version; the 5.11
    // event below does.
    Triage(three, Change("resolve", kBase + kDay + 1));
    AppendOne(MakeEvent("fp-3", kBase + 2 * kDay, "5.11"));

    std::vector<VersionCount> counts;
    std::string error;
    ASSERT_TRUE(m_store->IssueVersionCounts(one, counts, error)) << error;
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].version, "5.9");
    EXPECT_EQ(counts[0].events, 1);
    EXPECT_EQ(counts[1].version, "5.10");
    EXPECT_EQ(counts[1].events, 2);

    std::vector<VersionRow> versions;
    std::vector<VersionDay> days;
    // An upper bound of 0 means none: the 5.11 event two days later is included.
    ASSERT_TRUE(m_store->VersionSummary(kBase, 0, versions, days, error)) << error;
    ASSERT_EQ(versions.size(), 3u);
    const char* names[] = {"5.9", "5.10", "5.11"};
    // The four events of 5.10 are two of fp-1 and one each of fp-2 and fp-3. An issue is new in
    // the version of its first event, so fp-1 counts for 5.9 and not for 5.10; the reopening of
    // fp-3 counts as a regression in 5.11, not as a new issue.
    const int64_t events[] = {1, 4, 1};
    const int64_t fresh[] = {1, 2, 0};
    const int64_t regressed[] = {0, 0, 1};
    for (size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(versions[i].version, names[i]);
        EXPECT_EQ(versions[i].events, events[i]);
        EXPECT_EQ(versions[i].newIssues, fresh[i]);
        EXPECT_EQ(versions[i].regressedIssues, regressed[i]);
    }
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[0].version, "5.9");
    EXPECT_EQ(days[0].dayMs, kBase);
    EXPECT_EQ(days[1].version, "5.10");
    EXPECT_EQ(days[1].dayMs, kBase + kDay);
    EXPECT_EQ(days[1].events, 4);
    EXPECT_EQ(days[2].version, "5.11");
    EXPECT_EQ(days[2].dayMs, kBase + 2 * kDay);
    // The range keeps to its days.
    ASSERT_TRUE(m_store->VersionSummary(kBase + kDay, kBase + 2 * kDay, versions, days, error));
    // The upper bound is exclusive: the 5.11 event at exactly kBase + 2 * kDay is left out. The
    // single row also shows that the call replaces what days held rather than adding to it.
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].version, "5.10");
}

// The grouping rules of these tests: the fingerprint the title names
// ("title of fp-a"), then what operators merged and split.
void RegroupKeepingOverrides(Store& store)
{
    std::vector<std::pair<std::string, std::string>> merges;
    std::vector<std::pair<int64_t, std::string>> splits;
    std::string error;
    ASSERT_TRUE(store.ListGroupingOverrides(merges, splits, error)) << error;
    const grouping::GroupingOverrides overrides(merges, splits);
    int64_t changed = 0;
    ASSERT_TRUE(store.Regroup(
        [&overrides](model::Event& event) {
            // Starts again from the title, so the result does not depend on the fingerprint the
            // event holds now: "title of fp-a" without its first 9 characters is "fp-a". Apply
            // must come second, or this line would undo it.
            event.fingerprint = event.title.substr(std::string("title of ").size());
            overrides.Apply(event);
        },
        changed, error))
        << error;
}

TEST_P(TriageStore, AMergeTakesEventsHistoryAndLaterEventsAndSurvivesRegroup)
{
    const int64_t a = AppendOne(MakeEvent("fp-a", kBase, "5.9"));
    AppendOne(MakeEvent("fp-a", kBase + kHour, "5.9"));
    model::Event other = MakeEvent("fp-b", kBase + 2 * kHour, "5.10");
    other.hostUuid = "host-2";
    const int64_t b = AppendOne(other);
    TriageChange comment = Change("comment", kBase + 1);
    comment.text = "same fault";
    Triage(a, comment);

    std::string error;
    // An issue cannot be merged into itself or into one that does not exist.
    EXPECT_FALSE(m_store->MergeIssues(a, a, Change("merge"), error));
    EXPECT_FALSE(m_store->MergeIssues(a, 999999, Change("merge"), error));
    ASSERT_TRUE(m_store->MergeIssues(a, b, Change("merge", kBase + 2), error)) << error;
    IssueRow issue;
    EXPECT_FALSE(m_store->GetIssue(a, issue, error));
    issue = Issue(b);
    // The count is b's own event plus the two of a, and the first-seen time moves back from kBase
    // + 2 h to that of a.
    EXPECT_EQ(issue.count, 3);
    EXPECT_EQ(issue.hosts, 2);
    EXPECT_EQ(issue.firstSeenMs, kBase);
    std::vector<VersionCount> versions;
    ASSERT_TRUE(m_store->IssueVersionCounts(b, versions, error)) << error;
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].events, 2);
    std::vector<IssueHistoryRow> history = History(b);
    // The comment was made on a and now stands in b's history, followed by the merge, whose detail
    // names the old id and title.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].detail, "same fault");
    EXPECT_EQ(history[1].action, "merge");
    EXPECT_EQ(history[1].detail, "i" + std::to_string(a) + " title of fp-a");

    // A later event of the merged fingerprint goes to the merged issue.
    EXPECT_EQ(AppendOne(MakeEvent("fp-a", kBase + 3 * kHour)), b);
    EXPECT_EQ(Issue(b).count, 4);

    // Without the stored merge the regroup would give the fp-a events an issue of their own again,
    // and the total would be 2.
    RegroupKeepingOverrides(*m_store);
    IssuePage page;
    ASSERT_TRUE(m_store->ListIssues(IssueFilter(), page, error)) << error;
    ASSERT_EQ(page.total, 1);
    EXPECT_EQ(page.issues[0].id, b);
    EXPECT_EQ(page.issues[0].count, 4);

    // Merged on: what was merged into b follows it.
    const int64_t c = AppendOne(MakeEvent("fp-c", kBase + 4 * kHour));
    ASSERT_TRUE(m_store->MergeIssues(b, c, Change("merge", kBase + 3), error)) << error;
    // fp-a was merged into b, not into c, so this event has to follow both steps to reach c.
    EXPECT_EQ(AppendOne(MakeEvent("fp-a", kBase + 5 * kHour)), c);
    RegroupKeepingOverrides(*m_store);
    // Four events from b, the one that made c and the one just added. The history holds the
    // comment and the two merges.
    EXPECT_EQ(Issue(c).count, 6);
    EXPECT_EQ(History(c).size(), 3u);
}

// A server's store learns of a merge that another process made (the
// command line, another server of the fleet) within a bounded time.
TEST_P(TriageStore, AnotherStoresMergeReachesThisOnesArrivals)
{
    const int64_t a = AppendOne(MakeEvent("fp-a", kBase));
    const int64_t b = AppendOne(MakeEvent("fp-b", kBase));
    std::string error;
    // Opened with the same options, so both stores work on the same data, as two processes would.
    std::unique_ptr<Store> other = OpenStore(m_options, error);
    ASSERT_NE(other, nullptr) << error;
    ASSERT_TRUE(other->MergeIssues(a, b, Change("merge"), error)) << error;
    // Events of fp-a may still make an issue of their own for a while; then
    // they go to b. At most 10 s, in tries 100 ms apart.
    bool followed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The clock is checked besides the count, since slow appends could stretch 100 tries well past
    // 10 s.
    for (int attempt = 0; attempt < 100 && !followed && std::chrono::steady_clock::now() < end;
         ++attempt) {
        followed = AppendOne(MakeEvent("fp-a", kBase + (attempt + 1) * 1000)) == b;
        if (!followed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(followed);
}

TEST_P(TriageStore, ASplitEventKeepsItsOwnIssueThroughRegroup)
{
    std::vector<model::Event> batch = {MakeEvent("fp", kBase), MakeEvent("fp", kBase + kHour),
                                       MakeEvent("fp", kBase + 2 * kHour)};
    std::string error;
    ASSERT_TRUE(m_store->Append(batch, error)) << error;
    const int64_t original = batch[0].issueId;
    int64_t split = 0;
    // Append has filled in the id and issueId of each event in batch. The middle event is split
    // off, so the original keeps its first and last and its lastSeenMs must not move.
    ASSERT_TRUE(m_store->SplitEvent(batch[1].id, Change("split"), split, error)) << error;
    ASSERT_NE(split, 0);
    ASSERT_NE(split, original);
    EXPECT_EQ(Issue(original).count, 2);
    EXPECT_EQ(Issue(original).lastSeenMs, kBase + 2 * kHour);
    EXPECT_EQ(Issue(split).count, 1);
    EXPECT_EQ(Issue(split).firstSeenMs, kBase + kHour);
    EXPECT_EQ(History(original).back().detail,
              "e" + std::to_string(batch[1].id) + " to i" + std::to_string(split));
    EXPECT_EQ(History(split).back().action, "split");
    int64_t again = 0;
    // An event already split off cannot be split again, nor can one that does not exist.
    EXPECT_FALSE(m_store->SplitEvent(batch[1].id, Change("split"), again, error));
    EXPECT_FALSE(m_store->SplitEvent(999999, Change("split"), again, error));

    // New events of the fault still go to the original.
    EXPECT_EQ(AppendOne(MakeEvent("fp", kBase + 3 * kHour)), original);
    RegroupKeepingOverrides(*m_store);
    // The two left after the split and the one just appended. The split event has the same title
    // as these, so only the stored split keeps it apart.
    EXPECT_EQ(Issue(original).count, 3);
    EXPECT_EQ(Issue(split).count, 1);
    model::Event event;
    ASSERT_TRUE(m_store->GetEvent(batch[1].id, event, error)) << error;
    EXPECT_EQ(event.issueId, split);

    // Merged back, it stays merged through a regroup too.
    ASSERT_TRUE(m_store->MergeIssues(split, original, Change("merge"), error)) << error;
    // The callback derives "fp" for the split event again, and the stored split and merge together
    // must leave it in the original: 3 + 1 = 4.
    RegroupKeepingOverrides(*m_store);
    EXPECT_EQ(Issue(original).count, 4);
    IssueRow gone;
    EXPECT_FALSE(m_store->GetIssue(split, gone, error));
}

// Runs each test once for each backend. The backend's name becomes part of the test's name, so
// gtest needs it unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, TriageStore, ::testing::ValuesIn(StoreBackends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& param) {
                             return param.param.name;
                         });

}  // namespace

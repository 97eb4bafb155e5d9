// Finding issues, the same on every backend: the query language's
// conditions, full-text search over titles and records, and the index kept
// as events arrive, move and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "StoreBackends.h"
#include "TempDir.h"

namespace {

using namespace store;

// Events written in shorthand go into a newly opened store, and the fingerprints of the issues it
// lists for a filter are compared with the expected ones. The fixture opens the store, expands the
// shorthand, appends the events and runs the filter. Append hands the events back with the ids the
// store gave them, which later steps need to resolve, link, move or count them. Times are
// milliseconds written as offsets from kBase, so first seen, last seen and pruning ages can be
// worked out by hand. The suite is instantiated once per backend, so no expectation may lean on
// one engine's behaviour.
constexpr int64_t kHour = 3600 * 1000;
// 2026-12-20T00:00:00Z
constexpr int64_t kBase = 1797724800000;

// The constructor's defaults let a test name just what matters to it: {"a"} is an error event of
// scanner 5.2.0 on host-a at kBase. The arguments are positional, so a test that needs a title has
// to spell out all that comes before it.
struct Made {
    Made(std::string fingerprint_, model::EventKind kind_ = model::EventKind::kError,
         std::string app_ = "scanner", std::string version_ = "5.2.0", std::string uuid_ = "host-a",
         int64_t atMs_ = kBase, std::string title_ = "",
         std::string record_ = R"({"type":"err_log"})")
        : fingerprint(std::move(fingerprint_)),
          kind(kind_),
          app(std::move(app_)),
          version(std::move(version_)),
          uuid(std::move(uuid_)),
          atMs(atMs_),
          title(std::move(title_)),
          record(std::move(record_))
    {
    }
    std::string fingerprint;
    model::EventKind kind;
    std::string app;
    std::string version;
    std::string uuid;
    // Becomes the event's receivedMs, from which the store derives when the issue was first and
    // last seen and what pruning removes.
    int64_t atMs;
    // Left empty, it turns into "title of " plus the fingerprint. Those words are searchable too,
    // so a full-text test must not pick a word that a default title contains.
    std::string title;
    std::string record;
};

// Fills in the fields no test varies with constants. No blob is set here, so even a core-dump
// event has none until a test adds one.
model::Event EventOf(const Made& made)
{
    model::Event event;
    event.receivedMs = made.atMs;
    event.peer = "127.0.0.1:40000";
    event.kind = made.kind;
    event.app = made.app;
    event.hostIp = "10.0.0.1";
    event.hostUuid = made.uuid;
    event.clientVersion = made.version;
    event.title = made.title.empty() ? "title of " + made.fingerprint : made.title;
    event.fingerprint = made.fingerprint;
    event.groupingVersion = 1;
    event.record = made.record;
    event.bodySize = 100;
    return event;
}

// Holds one store per test. A test appends through Append and reads back through Listed, and goes
// to m_store directly for calls that change issues or whose failure it wants to see.
class IssueFinding : public ::testing::TestWithParam<StoreBackend> {
protected:
    void SetUp() override
    {
        std::string reason;
        // A backend that cannot run here leaves the location empty and gives its reason. The skip
        // must come before OpenStore, and since it happens in SetUp the test body does not run
        // either, so m_store is not used while null.
        m_options = GetParam().fresh(m_dir.path(), reason);
        if (m_options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        std::string error;
        m_store = OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }

    // Takes the shorthand in order and stores it as one batch. The store writes ids and issue ids
    // into the vector it is given, so the returned events line up with the input: events[1] is the
    // second one written.
    std::vector<model::Event> Append(const std::vector<Made>& made)
    {
        std::vector<model::Event> events;
        for (const Made& one : made) {
            events.push_back(EventOf(one));
        }
        std::string error;
        EXPECT_TRUE(m_store->Append(events, error)) << error;
        return events;
    }

    // The fingerprints of the issues the filter lists, in its order.
    std::vector<std::string> Listed(const IssueFilter& filter)
    {
        IssuePage page;
        std::string error;
        EXPECT_TRUE(m_store->ListIssues(filter, page, error)) << error;
        std::vector<std::string> listed;
        for (const IssueRow& row : page.issues) {
            listed.push_back(row.fingerprint);
        }
        // The total counts all matches, not just this page's, so the two agree only while the
        // filter's limit and offset cut nothing off. A test that pages has to call ListIssues
        // itself, or this check fails.
        EXPECT_EQ(page.total, static_cast<int64_t>(listed.size()));
        return listed;
    }

    // For expectations about which issues match and not about their order. Sort both sides, or the
    // comparison depends on how a case happens to be written.
    std::vector<std::string> Sorted(std::vector<std::string> values)
    {
        std::sort(values.begin(), values.end());
        return values;
    }

    // Declared before m_store on purpose: members are destroyed in reverse order, so the store is
    // closed before its directory object goes.
    TempDir m_dir;
    StoreOptions m_options;
    std::unique_ptr<Store> m_store;
};

// A backtrace as a crash record carries it: frames joined by JSON's "\n".
const char kCrashRecord[] = R"({"type":"clientcrash","crash_info":"boom Linux 6.1.0 x86_64",)"
                            R"("backtrace":"#0 Scanner::Run()\n#1 RuleEngine::Apply()\n#2 main"})";

TEST_P(IssueFinding, ConditionsSelectTheirIssues)
{
    // First seen times are kBase for crash-a, one hour later for dump-b, two for error-d and fifty
    // for error-c. The cases below place their bounds exactly on some of these values to pin down
    // which side includes equality.
    Append({
        {"crash-a", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase, "",
         kCrashRecord},
        {"dump-b", model::EventKind::kCoreDump, "Scanner-Pro", "5.10", "host-b", kBase + kHour},
        {"error-c", model::EventKind::kError, "updater", "4.9", "host-c", kBase + 50 * kHour},
        {"error-d", model::EventKind::kError, "scan", "5.2-rc1", "host-a", kBase + 2 * kHour},
    });
    // A later event of another version on an issue: the issue matches by
    // either of its versions.
    Append({{"error-c", model::EventKind::kError, "updater", "6.0", "host-c", kBase + 60 * kHour}});

    // Each case changes a default filter through set, so the conditions it does not mention stay
    // off.
    struct Case {
        const char* what;
        std::function<void(IssueFilter&)> set;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"kinds, any of",
         [](IssueFilter& f) {
             // Kinds widen one another: an issue needs one of them. Note the spelling "core-dump"
             // with a hyphen.
             f.kinds = {"crash", "core-dump"};
         },
         {"crash-a", "dump-b"}},
        {"app pattern, letter case aside",
         [](IssueFilter& f) { f.appPattern = "scan*"; },
         {"crash-a", "dump-b", "error-d"}},
        {"app without '*' is the whole name",
         [](IssueFilter& f) { f.appPattern = "SCAN"; },
         {"error-d"}},
        {"LIKE's own wildcards are plain characters",
         [](IssueFilter& f) { f.appPattern = "sc_n%"; },
         {}},
        {"version at least, as numbers",
         [](IssueFilter& f) {
             // Parts compare as numbers, so 5.10 is above 5.2 although it sorts below it as text.
             // error-c gets in through its later version 6.0, its first one, 4.9, being too low.
             // 5.2-rc1 counts as earlier than 5.2 and stays out.
             f.versionBounds = {{">=", "5.2"}};
         },
         {"crash-a", "dump-b", "error-c"}},
        {"version below: a pre-release comes first",
         [](IssueFilter& f) {
             f.versionBounds = {{"<", "5.2"}};
         },
         {"error-c", "error-d"}},
        {"version range, both bounds",
         [](IssueFilter& f) {
             // One and the same version has to meet both bounds. error-c has 4.9, which is below
             // 6, and 6.0, which is above 5.2, but neither lies between the two, so the issue is
             // not listed. Testing each bound against any version of the issue would wrongly let
             // it in.
             f.versionBounds = {{">", "5.2"}, {"<", "6"}};
         },
         {"crash-a", "dump-b"}},  // 5.2.0 goes on with a number: after 5.2
        {"version no event has",
         [](IssueFilter& f) {
             // No match is an empty list and a successful call, not an error.
             f.versionBounds = {{"=", "9"}};
         },
         {}},
        {"first seen from",
         [](IssueFilter& f) { f.firstSeenFromMs = kBase + kHour; },
         {"dump-b", "error-c", "error-d"}},
        {"first seen before",
         [](IssueFilter& f) { f.firstSeenBeforeMs = kBase + kHour; },
         {"crash-a"}},
        {"last seen from: the later event counts",
         [](IssueFilter& f) { f.lastSeenFromMs = kBase + 55 * kHour; },
         {"error-c"}},
        {"last seen before",
         [](IssueFilter& f) { f.lastSeenBeforeMs = kBase + 2 * kHour; },
         {"crash-a", "dump-b"}},
        {"has a dump", [](IssueFilter& f) { f.hasDump = true; }, {"dump-b"}},
        {"unresolved",
         [](IssueFilter& f) { f.states = {"unresolved"}; },
         {"crash-a", "dump-b", "error-c", "error-d"}},
        {"conditions together",
         [](IssueFilter& f) {
             // Different conditions narrow one another. The pattern leaves crash-a, dump-b and
             // error-d, the kinds drop dump-b, and the version bound drops error-d, whose 5.2-rc1
             // comes before 5.2.
             f.appPattern = "scan*";
             f.kinds = {"error", "crash"};
             f.versionBounds = {{">=", "5.2"}};
         },
         {"crash-a"}},
    };
    // The time cases read as half-open ranges: a "from" bound takes an equal time, as dump-b at
    // kBase + kHour shows, and a "before" bound does not, as error-d last seen at exactly kBase +
    // 2 * kHour shows.
    for (const Case& c : cases) {
        IssueFilter filter;
        c.set(filter);
        EXPECT_EQ(Sorted(Listed(filter)), Sorted(c.expected)) << c.what;
    }
}

TEST_P(IssueFinding, StatesFollowResolvingAndRegressions)
{
    const std::vector<model::Event> events = Append({{"a"}, {"b"}, {"c"}});
    std::string error;
    // Resolved one millisecond after the events arrived. The event for b that follows is an hour
    // later than that, which turns b from resolved into regressed, while a stays resolved.
    ASSERT_TRUE(m_store->SetIssueResolved(events[0].issueId, true, kBase + 1, error)) << error;
    ASSERT_TRUE(m_store->SetIssueResolved(events[1].issueId, true, kBase + 1, error)) << error;
    Append({{"b", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase + kHour}});

    IssueFilter filter;
    filter.states = {"resolved"};
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"a"});
    filter.states = {"regressed"};
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"b"});
    filter.states = {"unresolved"};
    // A regressed issue is open again, so b counts as unresolved beside c, which was never
    // resolved.
    EXPECT_EQ(Sorted(Listed(filter)), Sorted({"b", "c"}));
    // States narrow one another, unlike kinds: c is unresolved but not regressed, so b alone is
    // left.
    filter.states = {"unresolved", "regressed"};
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"b"});
}

TEST_P(IssueFinding, AStateTheStoreDoesNotKeepIsRefusedByName)
{
    Append({{"a"}});
    IssueFilter filter;
    // One known state beside the unknown one: the whole query must fail instead of being answered
    // with the part that is understood.
    filter.states = {"unresolved", "ignored"};
    IssuePage page;
    std::string error;
    EXPECT_FALSE(m_store->ListIssues(filter, page, error));
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with kUnknownFilter. The prefix is what lets a caller tell a bad filter from a failing
    // store.
    EXPECT_EQ(error.rfind(kUnknownFilter, 0), 0u) << error;
    EXPECT_NE(error.find("is:ignored"), std::string::npos) << error;
}

TEST_P(IssueFinding, HasDumpFindsACrashLinkedToItsDump)
{
    const std::vector<model::Event> events = Append({
        {"crash-a", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase, "",
         kCrashRecord},
        {"crash-b", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase, "",
         kCrashRecord},
    });
    std::vector<model::Event> dump = {EventOf({"dump-c", model::EventKind::kCoreDump})};
    // A made-up digest of the right length with no content behind it: linking and the filter work
    // from the event's fields, so no blob has to be put in the store.
    dump[0].blobSha256 = std::string(64, 'a');
    dump[0].blobSize = 10;
    std::string error;
    ASSERT_TRUE(m_store->Append(dump, error)) << error;
    // Only crash-a is linked. crash-b has the same record and kind, so its absence from the result
    // shows that the link decides, and not anything in the crash itself.
    ASSERT_TRUE(m_store->LinkEvents(events[0].id, dump[0].id, error)) << error;

    IssueFilter filter;
    filter.hasDump = true;
    EXPECT_EQ(Sorted(Listed(filter)), Sorted({"crash-a", "dump-c"}));
}

TEST_P(IssueFinding, FullTextFindsTitlesRecordMembersAndFrames)
{
    Append({
        {"crash-a", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase,
         "segfault in scanner", kCrashRecord},
        {"error-b", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase,
         "cannot read rules", R"({"type":"err_log","logdata":"disk quota exceeded on /var"})"},
        {"error-c", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase, "quota warning",
         R"({"type":"err_log","logdata":"nothing else"})"},
    });
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    // Entries in words are joined by "and", while one entry with a space in it is a phrase. So
    // quota and disk as two words find error-b in either order, but "exceeded quota" finds nothing
    // because the record has them the other way round. Read as operators, the quoted OR would find
    // crash-a and error-b, and NEAR would find error-b; the empty results show that both are taken
    // as plain text.
    const std::vector<Case> cases = {
        {{"segfault"}, {"crash-a"}},
        {{"Segfault"}, {"crash-a"}},          // letter case aside
        {{"RuleEngine"}, {"crash-a"}},        // a frame after a "\n"
        {{"main"}, {"crash-a"}},              // the last frame
        {{"quota"}, {"error-b", "error-c"}},  // title or record member
        {{"quota", "disk"}, {"error-b"}},     // every word
        {{"quota exceeded"}, {"error-b"}},    // a phrase, in order
        {{"exceeded quota"}, {}},             // ... not out of order
        {{"scanner\" OR \"rules"}, {}},       // quotes are text, not syntax
        {{"NEAR(quota disk)"}, {}},           // nor the index's operators
        {{"absent"}, {}},
    };
    for (const Case& c : cases) {
        IssueFilter filter;
        filter.words = c.words;
        EXPECT_EQ(Sorted(Listed(filter)), Sorted(c.expected)) << c.words[0];
    }
}

TEST_P(IssueFinding, RelevanceRanksTheBetterMatchFirst)
{
    // The word "updater" occurs four times in the short texts of "often" and once in those of
    // "once". The weaker match is the newer event, so that ranking and last_seen give opposite
    // orders and cannot be mistaken for each other.
    Append({
        {"once", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase + 2 * kHour,
         "timeout talking to the updater", R"({"type":"err_log","logdata":"x"})"},
        {"often", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase, "updater timeout",
         R"({"type":"err_log","logdata":"updater updater updater"})"},
        {"none", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase + kHour},
    });
    IssueFilter filter;
    filter.words = {"updater"};
    filter.sort = "relevance";
    EXPECT_EQ(Listed(filter), (std::vector<std::string>{"often", "once"}));
    // Another sort keeps its order among the matches.
    filter.sort = "last_seen";
    EXPECT_EQ(Listed(filter), (std::vector<std::string>{"once", "often"}));
    // Paging a ranked list: the page and the total.
    filter.sort = "relevance";
    // The page skips "often" and holds one row, yet the total stays 2, because it counts matches
    // before limit and offset apply. Listed would reject that difference, hence the direct call.
    filter.limit = 1;
    filter.offset = 1;
    IssuePage page;
    std::string error;
    ASSERT_TRUE(m_store->ListIssues(filter, page, error)) << error;
    ASSERT_EQ(page.issues.size(), 1u);
    EXPECT_EQ(page.issues[0].fingerprint, "once");
    EXPECT_EQ(page.total, 2);
}

TEST_P(IssueFinding, TheIndexFollowsMovedAndRemovedIssues)
{
    const std::vector<model::Event> events = Append({
        {"first", model::EventKind::kCoreDump, "scanner", "5.2.0", "host-a", kBase,
         "core dump of scanner", R"({"type":"file","logfile":"scanner_core"})"},
    });
    IssueFilter filter;
    filter.words = {"Frobnicate"};
    EXPECT_TRUE(Listed(filter).empty());
    // The analysis finds the dump's frames: the event moves to a new issue,
    // the old one goes, and the new title is found.
    std::string error;
    // The new fingerprint makes a new issue with the new title. Searching for the old record's
    // scanner_core afterwards shows that the record's text moved along with the event and was not
    // lost when the title was replaced.
    ASSERT_TRUE(m_store->UpdateAnalysis(events[0].id, "{}", "done", "moved-to",
                                        "SIGSEGV in Frobnicate", error))
        << error;
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"moved-to"});
    filter.words = {"scanner_core"};
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"moved-to"});

    // Regrouping retitles: the index follows the issue's new first event.
    int64_t changed = 0;
    // The callback may rewrite the fingerprint and title of each event it is handed. Afterwards
    // the old title word must find nothing, which fails if the index only gains the new text and
    // keeps the old.
    ASSERT_TRUE(m_store->Regroup(
        [](model::Event& event) {
            event.fingerprint = "regrouped";
            event.title = "Quuxify failed";
        },
        changed, error))
        << error;
    filter.words = {"Quuxify"};
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"regrouped"});
    filter.words = {"Frobnicate"};
    EXPECT_TRUE(Listed(filter).empty());

    // Pruning every event removes the issue and its row of the index.
    PruneResult pruned;
    PrunePolicy policy;
    policy.retainDays = 1;
    // With one day kept and the clock at 30 days after kBase, the limit lies at day 29 and the
    // single event, from day 0, is removed.
    ASSERT_TRUE(m_store->Prune(policy, kBase + 30 * 24 * kHour, pruned, error)) << error;
    filter.words = {"Quuxify"};
    EXPECT_TRUE(Listed(filter).empty());
    // The same word in a new issue must find that issue alone. An index row left over from the
    // pruned one would show up here.
    Append({{"later", model::EventKind::kError, "scanner", "5.2.0", "host-a",
             kBase + 31 * 24 * kHour, "Quuxify again"}});
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"later"});
}

TEST_P(IssueFinding, TheOldConditionsStillHoldBesideTheNewOnes)
{
    Append({
        {"a", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase, "rules broken"},
        {"b", model::EventKind::kError, "scanner", "5.2.0", "host-b", kBase, "rules fine"},
    });
    IssueFilter filter;
    // Both issues contain "rules", so it is the host that picks b. In the second half the word
    // stays set and the text condition, letter case aside, picks a.
    filter.host = "host-b";
    filter.words = {"rules"};
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"b"});
    filter.host.clear();
    filter.text = "BROKEN";
    EXPECT_EQ(Listed(filter), std::vector<std::string>{"a"});
}

// A crash record as the library writes it: the text, then the host's
// system information.
std::string CrashOn(const std::string& information)
{
    // The information is pasted into a JSON string without escaping, so it must hold no quotes or
    // backslashes.
    return R"({"type":"clientcrash","crash_info":"boom )" + information + R"("})";
}

TEST_P(IssueFinding, HostTagsFilterIssuesAndCountTheirEvents)
{
    // Separated by semicolons: kernel and architecture, distribution, CPU count, memory. The
    // Ubuntu one leaves the memory out, so a host may have fewer tags than another.
    const std::string debian =
        "Linux 6.1.0-18-amd64 x86_64; Debian GNU/Linux 12 (bookworm); 4 CPUs; 15.6 GiB memory";
    const std::string ubuntu = "Linux 5.15.0-91-generic aarch64; Ubuntu 22.04.3 LTS; 2 CPUs";
    Append({
        {"x", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase, "", CrashOn(debian)},
        {"x", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase + 1, "",
         CrashOn(debian)},
        {"x", model::EventKind::kCrash, "scanner", "5.3.0", "host-b", kBase + 2, "",
         CrashOn(ubuntu)},
        // An error record says nothing of its host.
        {"x", model::EventKind::kError, "scanner", "5.3.0", "host-c", kBase + 3},
        {"y", model::EventKind::kError, "scanner", "5.2.0", "host-c", kBase + 4},
        // The Debian host's later error: its issue is of a Debian host too.
        {"z", model::EventKind::kError, "scanner", "5.2.0", "host-a", kBase + 5},
    });
    struct Case {
        std::vector<std::string> names;
        std::string pattern;
        std::vector<std::string> expected;
    };
    // Several names in one condition are alternatives: *DEBIAN* matches no os value, which is
    // Linux, but does match a distribution. The tags come from what a host said about itself, so z
    // is found through host-a although its own error record says nothing, while y on host-c is
    // not.
    const std::vector<Case> cases = {
        {{"os", "distribution"}, "*DEBIAN*", {"x", "z"}},
        {{"distribution"}, "*ubuntu*", {"x"}},
        {{"arch"}, "aarch64", {"x"}},
        {{"arch"}, "x86", {}},  // the whole value
        {{"cpus"}, "4", {"x", "z"}},
        {{"memory"}, "15.6 gib", {"x", "z"}},
        {{"kernel"}, "6.1.0*", {"x", "z"}},
        {{"kernel"}, "%", {}},  // LIKE's wildcard is a character
        {{"os"}, "Linux", {"x", "z"}},
    };
    for (const Case& c : cases) {
        IssueFilter filter;
        filter.tags = {{c.names, c.pattern}};
        EXPECT_EQ(Sorted(Listed(filter)), Sorted(c.expected)) << c.pattern;
    }

    IssueFilter filter;
    filter.appPattern = "scanner";
    IssuePage page;
    std::string error;
    ASSERT_TRUE(m_store->ListIssues(filter, page, error)) << error;
    int64_t x = 0;
    // The filter matches all three issues by app; the loop just looks up the id of x, which the
    // count call needs.
    for (const IssueRow& row : page.issues) {
        if (row.fingerprint == "x") {
            x = row.id;
        }
    }
    std::vector<TagCount> counts;
    ASSERT_TRUE(m_store->IssueTagCounts(x, counts, error)) << error;
    // Keeps the order the store returned, so the comparisons below also check that the more
    // frequent value comes first. It holds counts by reference and therefore sees the new figures
    // after the vector is filled again.
    const auto of = [&](const std::string& tag) {
        std::vector<std::pair<std::string, int64_t>> values;
        for (const TagCount& count : counts) {
            if (count.tag == tag) {
                values.emplace_back(count.value, count.events);
            }
        }
        return values;
    };
    using Values = std::vector<std::pair<std::string, int64_t>>;
    // Three and not four: the event from host-c has no description to take an os from. The version
    // comes from the event itself, so there all four are counted, two for each version.
    EXPECT_EQ(of("os"), (Values{{"Linux", 3}}));
    EXPECT_EQ(of("distribution"),
              (Values{{"Debian GNU/Linux 12 (bookworm)", 2}, {"Ubuntu 22.04.3 LTS", 1}}));
    EXPECT_EQ(of("arch"), (Values{{"x86_64", 2}, {"aarch64", 1}}));
    EXPECT_EQ(of("version"), (Values{{"5.2.0", 2}, {"5.3.0", 2}}));

    // A host's newer description replaces the older; an older one that
    // comes later (an imported journal) does not.
    Append({{"x", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase + 10, "",
             CrashOn("Linux 6.6.0 x86_64; Debian GNU/Linux 13 (trixie)")}});
    Append({{"x", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase - 10, "",
             CrashOn("Linux 4.19.0 i686; Debian GNU/Linux 10 (buster)")}});
    ASSERT_TRUE(m_store->IssueTagCounts(x, counts, error)) << error;
    // Counts use a host's current description for all its events, old ones included: host-a now
    // has four events in x, and all count as 6.6.0. The event at kBase - 10 arrives last but is
    // older by its own time, so its 4.19.0 is ignored.
    EXPECT_EQ(of("kernel"), (Values{{"6.6.0", 4}, {"5.15.0-91-generic", 1}}));
    // The host's count and memory stay as it last gave them.
    EXPECT_EQ(of("cpus"), (Values{{"4", 4}, {"2", 1}}));
}

TEST_P(IssueFinding, TagCountsFollowPruning)
{
    const std::string debian = "Linux 6.1.0 x86_64; Debian GNU/Linux 12 (bookworm)";
    const std::vector<model::Event> events = Append({
        {"x", model::EventKind::kCrash, "scanner", "5.2.0", "host-a", kBase, "", CrashOn(debian)},
        {"x", model::EventKind::kCrash, "scanner", "5.2.0", "host-b", kBase + 50 * kHour, "",
         CrashOn("Linux 6.1.0 x86_64; Fedora Linux 39")},
    });
    PruneResult pruned;
    PrunePolicy policy;
    policy.retainDays = 1;
    std::string error;
    // The clock is 54 hours after kBase and one day is kept, so the limit is at hour 30: the event
    // at kBase goes, the one at hour 50 stays. The issue survives with one event, which makes
    // stale tag counts visible.
    ASSERT_TRUE(m_store->Prune(policy, kBase + 24 * kHour + 30 * kHour, pruned, error)) << error;
    ASSERT_EQ(pruned.eventsRemoved, 1);
    std::vector<TagCount> counts;
    ASSERT_TRUE(m_store->IssueTagCounts(events[1].issueId, counts, error)) << error;
    std::vector<std::string> distributions;
    for (const TagCount& count : counts) {
        if (count.tag == "distribution") {
            distributions.push_back(count.value + "=" + std::to_string(count.events));
        }
    }
    EXPECT_EQ(distributions, std::vector<std::string>{"Fedora Linux 39=1"});
    IssueFilter filter;
    // host-a's description no longer matters to the issue once its last event there is gone.
    filter.tags = {{{"distribution"}, "*debian*"}};
    EXPECT_TRUE(Listed(filter).empty());
}

// The lambda makes the backend's name part of the test name, so a failure tells which one it was.
// GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, IssueFinding, ::testing::ValuesIn(StoreBackends()),
                         [](const auto& backend) { return backend.param.name; });

}  // namespace

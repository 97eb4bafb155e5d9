// Triage through the console's API over a real store: one issue or many
// (by ids, or every issue the list's filter matches), each change audited
// under its caller and kept in the issue's history; forms that are not a
// change are refused before anything is touched.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Accounts.h"
#include "ConsoleAuth.h"
#include "ConsoleHandler.h"
#include "TempDir.h"

namespace {

using accounts::Role;

// Requests and seeded events are all timed from this one value, so a limit such as 24h comes out
// exact: 1798000000000 + 86400000 = 1798086400000.
constexpr int64_t kNow = 1798000000000;  // 2026-12-23

// Copies the strings into the document, so the result outlives the body. A body that is not JSON
// goes unreported here and would trip a rapidjson assertion when indexed; callers therefore check
// the status with ASSERT_EQ first.
rapidjson::Document Parsed(const std::string& body)
{
    rapidjson::Document document;
    document.Parse(body.c_str());
    return document;
}

// gtest builds a new fixture for each test, so a change made in one can't reach another. The two
// users stand for the two sides of the permission check: vic may look, max may also change.
class ConsoleTriage : public ::testing::Test {
protected:
    // The order matters: the console works over an open store, and a login needs an account and
    // its password. A failed ASSERT only leaves SetUp, but gtest then skips the test body.
    void SetUp() override
    {
        store::StoreOptions options;
        options.location = m_dir.file("store");
        std::string error;
        m_store = store::OpenStore(options, error);
        ASSERT_NE(m_store, nullptr) << error;
        // Two issues of "scan", one of "probe".
        for (const auto& [fingerprint, app] : {std::pair<const char*, const char*>{"fp-1", "scan"},
                                               {"fp-2", "scan"},
                                               {"fp-3", "probe"}}) {
            // One Append per event, with the issue's id read back from the vector afterwards,
            // keeps m_issues in the order of the list above: [0] and [1] belong to scan, [2] to
            // probe.
            std::vector<model::Event> events(1);
            model::Event& event = events[0];
            event.receivedMs = kNow - 1000;
            event.peer = "127.0.0.1:40000";
            event.app = app;
            event.hostIp = "10.0.0.1";
            event.hostUuid = "host-1";
            event.clientVersion = "5.9";
            event.title = std::string("an error of ") + fingerprint;
            // Set by hand, not computed from the record: three different values give three issues
            // of one event each.
            event.fingerprint = fingerprint;
            event.groupingVersion = 1;
            event.record = R"({"type":"err_log"})";
            ASSERT_TRUE(m_store->Append(events, error)) << error;
            m_issues.push_back(events[0].issueId);
        }
        accounts::Accounts accounts(*m_store);
        for (const auto& [name, role] :
             {std::pair<const char*, Role>{"vic", Role::kViewer}, {"max", Role::kMember}}) {
            // The password comes back through m_passwords[name], where the login below picks it
            // up.
            ASSERT_TRUE(accounts.AddUser(name, role, "test", kNow, m_passwords[name], error))
                << error;
        }
        m_console = std::make_unique<console::ConsoleHandler>(*m_store, console::ConsoleOptions());
        for (const char* name : {"vic", "max"}) {
            http::HttpRequest login = Request("POST", "/login", "");
            login.body = std::string("name=") + name + "&password=" + m_passwords[name];
            const http::HttpResponse response = m_console->Handle(login, kNow);
            ASSERT_EQ(response.status, 200) << response.body;
            // Request sends this token for the user it is given, so a test picks a role by name
            // alone.
            m_sessions[name] = Parsed(response.body)["session"].GetString();
        }
    }

    // Splits the path at the question mark as a server would: "/api/triage?app=scan&status=open"
    // gives the path "/api/triage", the query "app=scan&status=open" and two args. Without one,
    // substr up to npos keeps the whole path. An empty user sends no session header, which the
    // login needs.
    http::HttpRequest Request(const std::string& method, const std::string& path,
                              const std::string& user)
    {
        http::HttpRequest request;
        request.method = method;
        const size_t question = path.find('?');
        request.path = path.substr(0, question);
        if (question != std::string::npos) {
            request.query = path.substr(question + 1);
            for (const auto& field : console::ParseFormText(request.query)) {
                request.args.push_back(field);
            }
        }
        request.headers = {{"Host", "127.0.0.1:8090"}, {"Origin", "http://127.0.0.1:8090"}};
        if (!user.empty()) {
            request.headers.emplace_back(console::ConsoleAuth::kSessionHeader, m_sessions[user]);
        }
        request.peerAddress = "127.0.0.1";
        return request;
    }

    // Posts as max unless told otherwise, so a refusal in a test that names no user can't come
    // from the role. A bulk change has its filter in the path's query and its action in the form.
    http::HttpResponse Post(const std::string& path, const std::string& form,
                            const std::string& user = "max")
    {
        http::HttpRequest request = Request("POST", path, user);
        request.body = form;
        return m_console->Handle(request, kNow);
    }

    // Reads as vic by default, which also shows that a viewer may see issues, histories and
    // versions.
    http::HttpResponse Get(const std::string& path, const std::string& user = "vic")
    {
        return m_console->Handle(Request("GET", path, user), kNow);
    }

    std::string Issue(int64_t id) { return "/api/issues/" + std::to_string(id); }

    // Asks the store directly, so a status is checked by what was kept and not by what the console
    // answered.
    std::string StatusOf(int64_t id)
    {
        store::IssueRow issue;
        std::string error;
        EXPECT_TRUE(m_store->GetIssue(id, issue, error)) << error;
        return issue.status;
    }

    // Keeps the rows whose action starts with "triage " (rfind at position 0 is a prefix test), so
    // rows of other actions don't disturb the counts. The newest row comes first: after an ignore
    // and then a comment, the ignore is [1].
    std::vector<store::AuditRow> TriageAudit()
    {
        std::vector<store::AuditRow> rows;
        std::vector<store::AuditRow> triage;
        std::string error;
        EXPECT_TRUE(m_store->ListAudit(0, 100, rows, error)) << error;
        for (const store::AuditRow& row : rows) {
            if (row.action.rfind("triage ", 0) == 0) {
                triage.push_back(row);
            }
        }
        return triage;
    }

    // Members are destroyed in reverse order: the console, which works on *m_store, goes before
    // the store, and the directory with the store's files goes last. Keep this order when adding
    // members.
    TempDir m_dir;
    std::unique_ptr<store::Store> m_store;
    std::map<std::string, std::string> m_passwords;
    std::map<std::string, std::string> m_sessions;
    std::unique_ptr<console::ConsoleHandler> m_console;
    std::vector<int64_t> m_issues;
};

TEST_F(ConsoleTriage, AMembersChangeIsKeptInTheHistoryAndAudited)
{
    const int64_t id = m_issues[0];
    http::HttpResponse response = Post(Issue(id) + "/triage", "action=ignore&until=24h&events=100");
    ASSERT_EQ(response.status, 200) << response.body;
    rapidjson::Document answer = Parsed(response.body);
    EXPECT_STREQ(answer["issue"]["status"].GetString(), "ignored");
    EXPECT_EQ(answer["issue"]["until_ms"].GetInt64(), kNow + 24 * 3600 * 1000);
    EXPECT_EQ(answer["issue"]["until_events"].GetInt64(), 100);

    // Form decoding turns + into a space and %3C, %2F and %3E into <, / and >. The history must
    // return these characters as typed, not escaped for HTML.
    ASSERT_EQ(
        Post(Issue(id) + "/triage", "action=comment&text=seen+on+%3Cb%3Edebian%3C%2Fb%3E").status,
        200);
    response = Get(Issue(id) + "/history");
    ASSERT_EQ(response.status, 200) << response.body;
    answer = Parsed(response.body);
    // Oldest first, the opposite of the audit below: the ignore is [0] here and [1] there.
    const auto& history = answer["history"];
    ASSERT_EQ(history.Size(), 2u);
    EXPECT_STREQ(history[0]["action"].GetString(), "ignore");
    EXPECT_STREQ(history[0]["actor"].GetString(), "max");
    EXPECT_EQ(history[0]["at_ms"].GetInt64(), kNow);
    EXPECT_STREQ(history[1]["detail"].GetString(), "seen on <b>debian</b>");
    EXPECT_STREQ(answer["first_version"].GetString(), "5.9");

    const std::vector<store::AuditRow> audit = TriageAudit();
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[1].action, "triage ignore");
    EXPECT_EQ(audit[1].actor, "max");
    EXPECT_EQ(audit[1].target, "i" + std::to_string(id));
}

TEST_F(ConsoleTriage, AViewersChangeIsRefusedAndTouchesNothing)
{
    for (const std::string& path : {Issue(m_issues[0]) + "/triage", std::string("/api/triage")}) {
        // The role is checked before the form: the single-issue path refuses ids with 400 when max
        // sends them, yet vic gets 403 for the same form.
        EXPECT_EQ(Post(path, "action=resolve&ids=" + std::to_string(m_issues[0]), "vic").status,
                  403)
            << path;
    }
    EXPECT_EQ(StatusOf(m_issues[0]), "open");
    EXPECT_TRUE(TriageAudit().empty());
}

TEST_F(ConsoleTriage, BulkChangesTakeIdsOrTheListsOwnFilter)
{
    // Every issue of the filter the list shows (app=scan), not the third.
    http::HttpResponse response =
        Post("/api/triage?app=scan&status=open", "action=resolve&version=5.10&all=1");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Parsed(response.body)["changed"].GetInt64(), 2);
    EXPECT_EQ(StatusOf(m_issues[0]), "resolved");
    EXPECT_EQ(StatusOf(m_issues[1]), "resolved");
    EXPECT_EQ(StatusOf(m_issues[2]), "open");
    std::vector<store::AuditRow> audit = TriageAudit();
    ASSERT_EQ(audit.size(), 1u);
    // The audit keeps one row for the whole bulk change, with the filter, the count and the issues
    // it reached. With ids 1 and 2 it reads "matching app=scan&status=open (2): i1,i2".
    EXPECT_EQ(audit[0].target, "matching app=scan&status=open (2): i" +
                                   std::to_string(m_issues[0]) + ",i" +
                                   std::to_string(m_issues[1]));

    // The list now shows the resolved ones: a filter that matches none changes none.
    response = Post("/api/triage?app=scan&status=open", "action=reopen&all=1");
    // Matching nothing is a success with a count of 0, unlike an id that names no issue, which is
    // a 404.
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Parsed(response.body)["changed"].GetInt64(), 0);

    // Ids are accepted with or without the leading i, even mixed in one list. The first of these
    // two is resolved by now and can still be assigned.
    response =
        Post("/api/triage", "action=assign&assignee=max&ids=i" + std::to_string(m_issues[1]) + "," +
                                std::to_string(m_issues[2]));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Parsed(response.body)["changed"].GetInt64(), 2);
    response = Get("/api/issues?app=probe");
    ASSERT_EQ(response.status, 200);
    EXPECT_STREQ(Parsed(response.body)["issues"][0]["assignee"].GetString(), "max");
}

TEST_F(ConsoleTriage, FormsThatAreNotAChangeAreRefused)
{
    const std::string one = Issue(m_issues[0]) + "/triage";
    const std::string ids = "&ids=" + std::to_string(m_issues[0]);
    struct Case {
        std::string path;
        std::string form;
        int status;
    };
    // Each form is sent as max, so only its content can be at fault. %00 decodes to a NUL byte and
    // %C3%A4 to a letter outside ASCII. The last two are well formed but name no issue, hence 404
    // and not 400.
    const Case cases[] = {
        {one, "", 400},
        {one, "action=delete", 400},
        {one, "action=ignore&version=5.10", 400},  // a resolve's parameter
        {one, "action=ignore&events=0", 400},
        {one, "action=ignore&events=-3", 400},
        {one, "action=ignore&until=soon", 400},
        {one, "action=ignore&until=24h&until=48h", 400},
        {one, "action=snooze", 400},
        {one, "action=snooze&until=2020-01-01", 400},  // behind
        {one, "action=comment", 400},
        {one, "action=comment&text=" + std::string(5000, 'x'), 400},
        {one, "action=resolve" + ids, 400},
        {one, "action=assign&assignee=%00max", 400},
        {one, "action=assign&assignee=M%C3%A4x", 400},
        {one, "action=assign&assignee=" + std::string(65, 'm'), 400},
        {"/api/triage", "action=resolve", 400},              // neither ids nor all
        {"/api/triage", "action=resolve&all=1" + ids, 400},  // both
        {"/api/triage", "action=resolve&ids=i0", 400},
        {"/api/triage", "action=resolve&ids=12,x", 400},
        {"/api/triage?status=closed", "action=resolve&all=1", 400},
        {Issue(999999) + "/triage", "action=resolve", 404},
        {"/api/triage", "action=resolve&ids=999999", 404},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Post(c.path, c.form).status, c.status) << c.path << " " << c.form.substr(0, 60);
    }
    // Checked once after all the cases: a single form that slipped through would leave a changed
    // status or an audit row.
    for (const int64_t id : m_issues) {
        EXPECT_EQ(StatusOf(id), "open");
    }
    EXPECT_TRUE(TriageAudit().empty());
}

TEST_F(ConsoleTriage, MergeAndSplitAreAMembersAndAudited)
{
    const std::string from = Issue(m_issues[0]);
    const std::string into = "into=i" + std::to_string(m_issues[1]);
    // The refusals must run before the real merge, because that removes the issue they are posted
    // to. They cover a viewer, an issue merged into itself, text that is no id, and an unknown
    // target.
    EXPECT_EQ(Post(from + "/merge", into, "vic").status, 403);
    EXPECT_EQ(Post(from + "/merge", "into=" + std::to_string(m_issues[0])).status, 400);
    EXPECT_EQ(Post(from + "/merge", "into=nine").status, 400);
    EXPECT_EQ(Post(from + "/merge", "into=i999999").status, 404);
    EXPECT_TRUE(TriageAudit().empty());

    http::HttpResponse response = Post(from + "/merge", into);
    ASSERT_EQ(response.status, 200) << response.body;
    // One event from each issue. The source is gone afterwards, so its own path answers 404.
    EXPECT_EQ(Parsed(response.body)["issue"]["count"].GetInt64(), 2);
    EXPECT_EQ(Get(from).status, 404);

    store::EventFilter filter;
    filter.issueId = m_issues[1];
    std::vector<model::Event> events;
    std::string error;
    ASSERT_TRUE(m_store->ListEvents(filter, events, error)) << error;
    ASSERT_EQ(events.size(), 2u);
    const std::string split = "/api/events/" + std::to_string(events[0].id) + "/split";
    EXPECT_EQ(Post(split, "", "vic").status, 403);
    response = Post(split, "");
    ASSERT_EQ(response.status, 200) << response.body;
    const int64_t own = Parsed(response.body)["issue"]["id"].GetInt64();
    EXPECT_NE(own, m_issues[1]);
    EXPECT_EQ(Parsed(response.body)["issue"]["count"].GetInt64(), 1);
    // The event is now alone in its issue, so there is nothing left to split it from.
    EXPECT_EQ(Post(split, "").status, 400) << "split off already";

    const std::vector<store::AuditRow> audit = TriageAudit();
    // Only the two successful changes are audited; the viewer's attempts and the repeated split
    // leave no row.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[1].action, "triage merge");
    EXPECT_EQ(audit[1].target,
              "i" + std::to_string(m_issues[0]) + " into i" + std::to_string(m_issues[1]));
    EXPECT_EQ(audit[0].action, "triage split");
    EXPECT_EQ(audit[0].target, "e" + std::to_string(events[0].id) + " to i" + std::to_string(own));
}

TEST_F(ConsoleTriage, VersionsComeInVersionOrder)
{
    // Appended with 5.10 before 5.9.1 so that arrival order can't pass for version order. Text
    // order fails as well, as it puts "5.10" before "5.9"; comparing number by number gives 5.9,
    // 5.9.1, 5.10.
    std::vector<model::Event> events(2);
    for (size_t i = 0; i < events.size(); ++i) {
        model::Event& event = events[i];
        event.receivedMs = kNow - 500;
        event.app = "scan";
        event.hostUuid = "host-2";
        event.clientVersion = i == 0 ? "5.10" : "5.9.1";
        event.title = "another";
        event.fingerprint = "fp-new-" + std::to_string(i);
        event.record = "{}";
    }
    std::string error;
    ASSERT_TRUE(m_store->Append(events, error)) << error;
    const http::HttpResponse response = Get("/api/versions?since=7d");
    ASSERT_EQ(response.status, 200) << response.body;
    const rapidjson::Document answer = Parsed(response.body);
    std::vector<std::string> names;
    for (const auto& row : answer["versions"].GetArray()) {
        names.push_back(row["version"].GetString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"5.9", "5.9.1", "5.10"}));
    // The three issues seeded by SetUp, all first seen with version 5.9.
    EXPECT_EQ(answer["versions"][0]["new_issues"].GetInt64(), 3);
    EXPECT_EQ(Get("/api/versions?since=soon").status, 400);
}

}  // namespace

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "HostileText.h"
#include "QueryJson.h"
#include "QueryText.h"

namespace {

store::IssueRow Issue(int64_t id, const std::string& app, const std::string& title)
{
    store::IssueRow issue;
    issue.id = id;
    issue.kind = "error";
    issue.app = app;
    issue.title = title;
    issue.fingerprint = std::string(64, 'f');
    issue.firstSeenMs = 1798070400000;  // 2026-12-24T00:00:00Z
    issue.lastSeenMs = 1798074000123;
    issue.count = 12;
    issue.rangeCount = 7;
    issue.hosts = 3;
    issue.status = "open";
    return issue;
}

rapidjson::Document Parse(const std::string& json)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
    EXPECT_FALSE(document.HasParseError()) << json;
    return document;
}

TEST(QueryJson, IssuePageMembers)
{
    store::IssuePage page;
    page.issues.push_back(Issue(45, "agent", "error 17: disk full"));
    page.total = 81;
    store::IssueFilter filter;
    filter.limit = 1;
    filter.offset = 3;
    const std::map<int64_t, std::vector<int64_t>> trend = {{45, {0, 2, 5}}};
    const rapidjson::Document json = Parse(query::IssuePageJson(page, filter, &trend));
    ASSERT_TRUE(json["issues"].IsArray());
    const rapidjson::Value& issue = json["issues"][0];
    EXPECT_EQ(issue["id"].GetInt64(), 45);
    EXPECT_STREQ(issue["kind"].GetString(), "error");
    EXPECT_STREQ(issue["app"].GetString(), "agent");
    EXPECT_STREQ(issue["title"].GetString(), "error 17: disk full");
    EXPECT_STREQ(issue["first_seen"].GetString(), "2026-12-24T00:00:00.000Z");
    EXPECT_EQ(issue["first_seen_ms"].GetInt64(), 1798070400000);
    EXPECT_STREQ(issue["last_seen"].GetString(), "2026-12-24T01:00:00.123Z");
    EXPECT_EQ(issue["count"].GetInt64(), 12);
    EXPECT_EQ(issue["range_count"].GetInt64(), 7);
    EXPECT_EQ(issue["hosts"].GetInt64(), 3);
    EXPECT_STREQ(issue["status"].GetString(), "open");
    EXPECT_FALSE(issue["regression"].GetBool());
    EXPECT_TRUE(issue["resolved"].IsNull());
    EXPECT_EQ(issue["trend"].Size(), 3u);
    EXPECT_EQ(issue["trend"][2].GetInt64(), 5);
    EXPECT_EQ(json["total"].GetInt64(), 81);
    EXPECT_EQ(json["limit"].GetInt(), 1);
    EXPECT_EQ(json["offset"].GetInt(), 3);
    // Without a trend there is no member for it.
    EXPECT_FALSE(
        Parse(query::IssuePageJson(page, filter, nullptr))["issues"][0].HasMember("trend"));
}

TEST(QueryJson, EventDetailEmbedsTheRecordAndHostileTextStaysText)
{
    model::Event event;
    event.id = 123;
    event.kind = model::EventKind::kCrash;
    event.app = "a\"<script>alert(1)</script>";
    event.title = "bad \xff byte";
    event.record = R"({"type":"clientcrash","crash_info":"x\u0000y"})";
    event.analysis = "not json";
    const rapidjson::Document json = Parse(query::EventDetailJson(event, "/srv/blobs/ab"));
    const rapidjson::Value& written = json["event"];
    EXPECT_EQ(written["id"].GetInt64(), 123);
    EXPECT_STREQ(written["kind"].GetString(), "crash");
    EXPECT_STREQ(written["app"].GetString(), "a\"<script>alert(1)</script>");
    EXPECT_STREQ(written["title"].GetString(), "bad \xEF\xBF\xBD byte");
    EXPECT_TRUE(written["code"].IsNull());
    ASSERT_TRUE(written["record"].IsObject());
    EXPECT_EQ(std::string(written["record"]["crash_info"].GetString(),
                          written["record"]["crash_info"].GetStringLength()),
              std::string("x\0y", 3));
    EXPECT_STREQ(written["analysis"].GetString(), "not json");
    EXPECT_STREQ(json["blob_path"].GetString(), "/srv/blobs/ab");
    EXPECT_TRUE(Parse(query::EventDetailJson(model::Event(), ""))["blob_path"].IsNull());
}

TEST(QueryJson, EventListSaysWhereTheNextPageStarts)
{
    std::vector<model::Event> events(2);
    events[0].id = 9;
    events[1].id = 7;
    store::EventFilter filter;
    filter.limit = 2;
    EXPECT_EQ(Parse(query::EventListJson(events, filter))["next_before"].GetInt64(), 7);
    filter.limit = 3;
    EXPECT_TRUE(Parse(query::EventListJson(events, filter))["next_before"].IsNull());
}

TEST(QueryText, IssuesTableIsAlignedAndEscaped)
{
    store::IssuePage page;
    page.issues.push_back(Issue(5, "agent", "error 17: disk full"));
    page.issues.push_back(Issue(45, "evil\x1b[2J", "line\nforged \x07 \xff"));
    page.issues.back().rangeCount = 1234;
    page.issues.back().regression = true;
    EXPECT_EQ(
        query::IssuesTable(page),
        "ID   KIND   APP          COUNT  HOSTS  FIRST SEEN           LAST SEEN            TITLE\n"
        "i5   error  agent            7      3  2026-12-24 00:00:00  2026-12-24 01:00:00  error "
        "17: disk full\n"
        "i45  error  evil\\x1b[2J   1234      3  2026-12-24 00:00:00  2026-12-24 01:00:00  "
        "[regression] line\\x0aforged \\x07 \\xff\n");
}

TEST(QueryText, CellsAreCutToTheirWidthOnCharacters)
{
    EXPECT_EQ(query::Cell("abcdefghij", 6), "abc...");
    EXPECT_EQ(query::Cell("abc", 3), "abc");
    EXPECT_EQ(query::Cell("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
    EXPECT_EQ(query::Cell("\n\n\n", 6), "\\x0...");
    const std::string cut = query::Cell(std::string(500, 'x') + "\xC3\xA9", 80);
    EXPECT_EQ(query::DisplayWidth(cut), 80u);
    EXPECT_EQ(text::ToValidUtf8(cut), cut);
}

TEST(QueryText, HostsAndEventsTables)
{
    store::HostRow host;
    host.key = "4c4c4544";
    host.uuid = "4c4c4544";
    host.lastIp = "10.0.0.1";
    host.firstSeenMs = 1798070400000;
    host.lastSeenMs = 1798070400000;
    host.versions = {"7.0", "7.1"};
    host.countsByKind = {{"crash", 1}, {"error", 3}};
    EXPECT_EQ(query::HostsTable({host}),
              "HOST      LAST IP   FIRST SEEN           LAST SEEN            VERSIONS  EVENTS\n"
              "4c4c4544  10.0.0.1  2026-12-24 00:00:00  2026-12-24 00:00:00  7.0,7.1   crash=1 "
              "error=3\n");
    model::Event event;
    event.id = 123;
    event.receivedMs = 1798070400000;
    event.kind = model::EventKind::kKillSelf;
    event.app = "monitor";
    event.hostIp = "10.0.0.1";
    event.hasCode = true;
    event.code = 3;
    event.issueId = 45;
    event.title = "kill-self reason 3: watchdog";
    EXPECT_EQ(
        query::EventsTable({event}),
        "ID    RECEIVED             KIND       APP      HOST IP   HOST UUID  CODE  ISSUE  TITLE\n"
        "e123  2026-12-24 00:00:00  kill-self  monitor  10.0.0.1                3  i45    "
        "kill-self reason 3: watchdog\n");
}

}  // namespace

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "GroupEvent.h"
#include "NormaliseRecord.h"
#include "Queries.h"
#include "QueryJson.h"
#include "Store.h"
#include "TempDir.h"

// The query layer over a real SQLite store, filled with events as the
// intake makes them: normalised and grouped.
namespace {

constexpr int64_t kNow = 1798070400000;  // 2026-12-24T00:00:00Z
constexpr int64_t kHour = 3600 * 1000LL;

model::Event Made(const std::string& record, int64_t receivedMs)
{
    rapidjson::Document document;
    document.Parse(record.data(), record.size());
    EXPECT_FALSE(document.HasParseError()) << record;
    records::Arrival arrival;
    arrival.receivedMs = receivedMs;
    arrival.peer = "127.0.0.1:4000";
    arrival.bodySize = 100;
    model::Event event;
    std::string reason;
    EXPECT_TRUE(
        records::NormaliseRecord(document, records::CheckRecord(document), arrival, event, reason))
        << reason;
    grouping::GroupEvent(event);
    return event;
}

std::string Error(const std::string& app, const std::string& host, const std::string& text)
{
    return R"({"type":"err_log","vm_id":"","app_name":")" + app + R"(","identity_ip":")" + host +
           R"(","error_no":17,"app_version":"7.1","logdata":")" + text + R"(","uuid":"u-)" + host +
           R"("})";
}

std::string Crash(const std::string& host)
{
    return R"({"client_name":"agent","client_ip":")" + host +
           R"(","client_version":"7.1","type":"clientcrash","crash_info":"SIGSEGV Linux 6.1",)"
           R"("uuid":"u-)" +
           host + R"(","backtrace_info":"#0 0x1 in Parser::Read ()\n"})";
}

class QueryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        store::StoreOptions options;
        options.location = m_dir.file("out");
        m_store = store::OpenStore(options, error);
        ASSERT_NE(m_store, nullptr) << error;
        std::vector<model::Event> events = {
            Made(Error("agent", "10.0.0.1", "open /proc/11/fd failed"), kNow - 30 * 24 * kHour),
            Made(Error("agent", "10.0.0.2", "open /proc/99/fd failed"), kNow - 2 * kHour),
            Made(Error("monitor", "10.0.0.1", "disk full"), kNow - 3 * kHour),
            Made(Crash("10.0.0.3"), kNow - kHour),
        };
        ASSERT_TRUE(m_store->Append(events, error)) << error;
        m_events = events;
    }

    TempDir m_dir;
    std::unique_ptr<store::Store> m_store;
    std::vector<model::Event> m_events;
};

TEST_F(QueryStoreTest, IssuesByFilter)
{
    query::IssueListing listing;
    ASSERT_TRUE(query::ListIssues(*m_store, {}, kNow, 0, listing).ok());
    ASSERT_EQ(listing.page.issues.size(), 3u);
    EXPECT_EQ(listing.page.total, 3);
    // Newest first; the one fault of two processes is one issue of two hosts.
    EXPECT_EQ(listing.page.issues[0].kind, "crash");
    EXPECT_EQ(listing.page.issues[0].title, "SIGSEGV at Parser::Read");
    const store::IssueRow& proc = listing.page.issues[1];
    EXPECT_EQ(proc.app, "agent");
    EXPECT_EQ(proc.count, 2);
    EXPECT_EQ(proc.hosts, 2);

    ASSERT_TRUE(query::ListIssues(*m_store, {{"since", "7d"}, {"app", "agent"}, {"kind", "error"}},
                                  kNow, 14, listing)
                    .ok());
    ASSERT_EQ(listing.page.issues.size(), 1u);
    EXPECT_EQ(listing.page.issues[0].rangeCount, 1);  // the older event is before the range
    ASSERT_EQ(listing.trend.count(listing.page.issues[0].id), 1u);
    EXPECT_EQ(listing.trend[listing.page.issues[0].id].size(), 14u);

    ASSERT_TRUE(query::ListIssues(*m_store, {{"host", "10.0.0.3"}}, kNow, 0, listing).ok());
    ASSERT_EQ(listing.page.issues.size(), 1u);
    EXPECT_EQ(listing.page.issues[0].kind, "crash");

    const query::Answer bad = query::ListIssues(*m_store, {{"kind", "file"}}, kNow, 0, listing);
    EXPECT_EQ(bad.status, query::Status::kBadRequest);
    EXPECT_EQ(query::HttpStatusOf(bad.status), 400);
}

TEST_F(QueryStoreTest, OneIssueOneEventAndWhatIsNotThere)
{
    query::IssueDetail issue;
    ASSERT_TRUE(query::GetIssueDetail(*m_store, m_events[1].issueId, 10, issue).ok());
    EXPECT_EQ(issue.latest.size(), 2u);
    EXPECT_EQ(issue.hosts.size(), 2u);
    EXPECT_EQ(issue.versions, std::vector<std::string>{"7.1"});
    rapidjson::Document json;
    const std::string text =
        query::IssueDetailJson(issue.issue, issue.hosts, issue.versions, issue.latest);
    json.Parse(text.data(), text.size());
    ASSERT_FALSE(json.HasParseError()) << text;
    EXPECT_EQ(json["events"].Size(), 2u);
    EXPECT_EQ(json["hosts"][0]["events"].GetInt64(), 1);

    query::EventDetail event;
    ASSERT_TRUE(query::GetEventDetail(*m_store, m_events[3].id, event).ok());
    EXPECT_EQ(event.event.kind, model::EventKind::kCrash);
    EXPECT_EQ(event.blobPath, "");

    EXPECT_EQ(query::GetEventDetail(*m_store, 9999, event).status, query::Status::kNotFound);
    EXPECT_EQ(query::GetIssueDetail(*m_store, 9999, 10, issue).status, query::Status::kNotFound);
    store::HostRow host;
    EXPECT_EQ(query::GetHost(*m_store, "nobody", host).status, query::Status::kNotFound);
    EXPECT_TRUE(query::GetHost(*m_store, "u-10.0.0.1", host).ok());
    EXPECT_EQ(host.countsByKind["error"], 2);
}

TEST_F(QueryStoreTest, EventsAndCounts)
{
    query::EventListing events;
    ASSERT_TRUE(
        query::ListEvents(*m_store,
                          {{"issue", "i" + std::to_string(m_events[0].issueId)}, {"limit", "1"}},
                          kNow, events)
            .ok());
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].id, m_events[1].id);  // newest first

    query::CountListing counts;
    ASSERT_TRUE(query::ListCounts(*m_store, {{"since", "1d"}}, kNow, counts).ok());
    int64_t total = 0;
    for (const store::Bucket& bucket : counts.buckets) {
        total += bucket.count;
    }
    EXPECT_EQ(total, 3);
    EXPECT_EQ(query::ListCounts(*m_store, {{"bucket", "week"}}, kNow, counts).status,
              query::Status::kBadRequest);
}

}  // namespace

// The console as a function of a request: who gets in, what every answer
// carries, what the API asks of the store and how it renders hostile texts.
// The store here is a small table-backed double; the real stores are
// exercised through the console by the browser tests.
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "ConsoleHandler.h"
#include "ConsoleServer.h"
#include "DownloadTickets.h"
#include "HexText.h"
#include "IntakeCounters.h"
#include "LoginThrottle.h"
#include "ServerSettings.h"
#include "TempDir.h"

namespace {

using namespace console;
using namespace http;
using namespace store;
using model::Event;

// Handle takes the time as an argument, so the tests move past waits, lockouts and expiry by
// adding to this value and never sleep.
constexpr int64_t kNow = 1798000000000;  // 2026-12-23
// The length is given because the text holds a zero byte: built from the literal alone the string
// would end after "core", 4 bytes and not 7. The zero, the 0xff and the newline show whether a
// download keeps raw bytes.
const std::string kDumpContent("core\0\xff\n", 7);
// 40 characters, above the length that CheckConsoleAccess still refuses in the tests below (31).
// The wrong-token cases are cut from it, so a change here changes them too.
const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCD";

// Answers from the vectors that a test fills and remembers what it was asked. It applies few of
// the filters itself, so a test that cares about a filter or a page range must look at lastFilter
// or lastRange and not at the rows that come back. Calls that the console tests do not need end in
// Fail.
class TableStore : public store::Store {
public:
    std::vector<IssueRow> issues;
    std::vector<Event> events;
    std::vector<HostRow> hosts;
    // Overwritten by each ListIssues call: read it before the next request that lists issues.
    IssueFilter lastFilter;
    // Shared by PageHosts and PageIssueHosts. A test that wants to see that the store was not
    // asked must first set it to a value no request can give, such as -1.
    PageRange lastRange;
    // One entry for each SetIssueResolved call, as issue id and wanted state, so a test can tell
    // that a refused request never reached the store.
    std::vector<std::pair<int64_t, bool>> resolvedCalls;
    // Real blob files and not a double: the fixture opens it in a temporary directory, and a
    // download finds content only after a test has called Put.
    store::BlobStore blobs;

    store::StoreStatus Append(std::vector<model::Event>&, std::string& error) override
    {
        // Called for the error text alone; its false result has no meaning for a StoreStatus.
        Fail(error);
        return store::StoreStatus::kRefused;
    }
    bool ListIssues(const store::IssueFilter& filter, store::IssuePage& page, std::string&) override
    {
        // The filter is kept but not applied: all issues come back, and total is their number. A
        // request with offset 40 still gets the one issue of the fixture.
        lastFilter = filter;
        page.issues = issues;
        page.total = static_cast<int64_t>(issues.size());
        return true;
    }
    bool GetIssue(int64_t id, store::IssueRow& issue, std::string& error) override
    {
        for (const store::IssueRow& row : issues) {
            if (row.id == id) {
                issue = row;
                return true;
            }
        }
        // GetIssue, GetEvent and GetHost report an unknown key in the same way, with false and a
        // text; the tests expect a 404 for such ids.
        error = "no issue " + std::to_string(id);
        return false;
    }
    bool DailyTrend(const std::vector<int64_t>& ids, int days, int64_t,
                    std::map<int64_t, std::vector<int64_t>>& trend, std::string&) override
    {
        for (const int64_t id : ids) {
            // Each day of an issue's trend holds the issue's own id. For issue 7 and 14 days that
            // is fourteen sevens, so one look at a trend shows both the number of days asked for
            // and that it was joined to the right issue.
            trend[id] = std::vector<int64_t>(days, id);
        }
        return true;
    }
    bool Counts(int64_t, const std::string&, int64_t, int64_t, std::vector<store::Bucket>& buckets,
                std::string&) override
    {
        // One fixed bucket an hour before kNow, whatever issue, kind or span is asked for.
        buckets = {{kNow - 3600000, 4}};
        return true;
    }
    bool IssueHosts(int64_t, std::vector<std::pair<std::string, int64_t>>& list,
                    std::vector<std::string>& versions, std::string&) override
    {
        list = {{"host-a", 2}};
        versions = {"5.2.1"};
        return true;
    }
    bool ListEvents(const store::EventFilter& filter, std::vector<model::Event>& list,
                    std::string&) override
    {
        for (const model::Event& event : events) {
            // Issue id 0 means no condition on the issue. The other conditions of the filter, and
            // its limit, are not looked at. CountEvents has the same test and must keep it, or
            // total and list would disagree.
            if (filter.issueId == 0 || event.issueId == filter.issueId) {
                list.push_back(event);
            }
        }
        return true;
    }
    bool CountEvents(const EventFilter& filter, int64_t& total, std::string&) override
    {
        total = std::count_if(events.begin(), events.end(), [&](const Event& event) {
            return filter.issueId == 0 || event.issueId == filter.issueId;
        });
        return true;
    }
    bool GetEvent(int64_t id, Event& event, std::string& error) override
    {
        for (const model::Event& row : events) {
            if (row.id == id) {
                event = row;
                return true;
            }
        }
        error = "no event " + std::to_string(id);
        return false;
    }
    bool ListHosts(std::vector<store::HostRow>& list, std::string&) override
    {
        list = hosts;
        return true;
    }
    bool PageHosts(const PageRange& range, HostPage& page, std::string&) override
    {
        lastRange = range;
        // The total counts all hosts and not those on the page, since a pager needs it to know
        // whether more follow.
        page.total = static_cast<int64_t>(hosts.size());
        // Takes hosts from offset on until the page is full or the table ends. With 5 hosts,
        // offset 3 and limit 2 this gives hosts 3 and 4; an offset past the end gives an empty
        // page and still succeeds.
        for (size_t i = static_cast<size_t>(range.offset);
             i < hosts.size() && page.hosts.size() < static_cast<size_t>(range.limit); ++i) {
            page.hosts.push_back(hosts[i]);
        }
        return true;
    }
    bool PageIssueHosts(int64_t, const PageRange& range, IssueHostPage& page, std::string&) override
    {
        lastRange = range;
        // The same single host for any range, so a request with offset 20 still reports a total of
        // 1. What the tests check here is lastRange.
        page.hosts = {{"host-a", 2}};
        page.total = 1;
        page.versions = {"5.2.1"};
        return true;
    }
    bool GetHost(const std::string& key, HostRow& host, std::string& error) override
    {
        for (const store::HostRow& row : hosts) {
            if (row.key == key) {
                host = row;
                return true;
            }
        }
        error = "no host " + key;
        return false;
    }
    bool SetIssueResolved(int64_t id, bool resolved, int64_t, std::string&) override
    {
        // The call is recorded before the issue is looked for, and an unknown id still returns
        // true. The 404 that a test expects for issue 99 therefore cannot come from this method.
        resolvedCalls.emplace_back(id, resolved);
        for (store::IssueRow& row : issues) {
            if (row.id == id) {
                // Changes the row itself, so a GetIssue after the call shows the new status, which
                // the reopen test reads in the answer.
                row.status = resolved ? "resolved" : "open";
            }
        }
        return true;
    }
    bool UpdateAnalysis(int64_t, const std::string&, const std::string&, const std::string&,
                        const std::string&, std::string& error) override
    {
        return Fail(error);
    }
    bool LinkEvents(int64_t, int64_t, std::string& error) override { return Fail(error); }
    bool Regroup(const std::function<void(model::Event&)>&, int64_t&, std::string& error) override
    {
        return Fail(error);
    }
    bool Prune(const store::PrunePolicy&, int64_t, store::PruneResult&, std::string& error) override
    {
        return Fail(error);
    }
    store::BlobStore& Blobs() override { return blobs; }
    bool Stats(store::StoreStats& stats, std::string&) override
    {
        stats.events = static_cast<int64_t>(events.size());
        stats.issues = static_cast<int64_t>(issues.size());
        return true;
    }

private:
    // Sets a text and returns false, so that a bool method can refuse in one statement. A test
    // that reaches such a method by mistake sees this text as the error.
    static bool Fail(std::string& error)
    {
        error = "not in this double";
        return false;
    }
};

// The Host is a loopback name because a console without a token answers no other. Tests about the
// Host replace the whole header list, since adding a second Host would leave this one in place.
http::HttpRequest Get(const std::string& path, http::HttpFields args = {})
{
    http::HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.args = std::move(args);
    request.headers = {{"Host", "127.0.0.1:8090"}};
    return request;
}

http::HttpRequest Post(const std::string& path, const std::string& origin)
{
    http::HttpRequest request = Get(path);
    request.method = "POST";
    if (!origin.empty()) {
        request.headers.emplace_back("Origin", origin);
    }
    return request;
}

rapidjson::Document ParseJson(const http::HttpResponse& response)
{
    rapidjson::Document document;
    document.Parse(response.body.c_str());
    // An EXPECT, as gtest's ASSERT macros return without a value and do not compile in a function
    // that returns one. The body is printed so that a broken answer can be read in the failure.
    EXPECT_FALSE(document.HasParseError()) << response.body;
    return document;
}

std::string FileBodyText(const HttpFileBody& file)
{
    std::string text(file.size(), '\0');
    // Reads at offset 0 without moving the descriptor's own position, so the file can be read
    // again afterwards. A short read shows as a failed expectation.
    const ssize_t got = ::pread(file.fd(), text.data(), text.size(), 0);
    EXPECT_EQ(got, static_cast<ssize_t>(text.size()));
    return text;
}

std::string Header(const HttpResponse& response, const char* name)
{
    return console::GetHeader(response, name);
}

// Gives each test a fresh store with one open issue, 7, and five events whose texts are hostile on
// purpose. The handlers come from Make and share this store and these counters, so what one
// handler changes another one sees.
class ConsoleHandlerTest : public ::testing::Test {
protected:
    ConsoleHandlerTest()
    {
        std::string error;
        // An EXPECT because gtest's fatal assertions cannot be used in a constructor. If the open
        // fails the test goes on, and its download checks fail after it.
        EXPECT_TRUE(store.blobs.Open(directory.file("blobs"), error)) << error;
        store::IssueRow issue;
        issue.id = 7;
        issue.kind = "crash";
        issue.app = "vexil-agent";
        issue.title = "<script>alert(1)</script>";
        issue.status = "open";
        issue.count = 3;
        store.issues.push_back(issue);

        // The title's literal is split before the b since a hex escape takes as many hex digits as
        // follow: "\xfeb" would be read as one escape. The two bytes before it cannot occur in
        // UTF-8.
        model::Event crash;
        crash.id = 41;
        crash.issueId = 7;
        crash.kind = model::EventKind::kCrash;
        crash.app = "vexil-agent";
        // Invalid UTF-8 and markup in the record as the agent sent it.
        crash.title =
            "a\xff\xfe"
            "b";
        crash.record =
            "{\"client_name\":\"<b>x</b>\",\"backtrace_info\":\"<img src=x onerror=alert(1)>\"}";
        // The backslash is doubled, so the JSON holds the escape for a zero character and not a
        // raw zero byte. The function name is then two characters long, f and zero, and a reader
        // that stops at the zero would lose the second.
        crash.analysis =
            "{\"signal\":11,\"threads\":[{\"tid\":1,\"frames\":[{\"function\":\"f\\u0000\"}]}]}";
        store.events.push_back(crash);

        model::Event dump;
        dump.id = 42;
        dump.issueId = 7;
        dump.kind = model::EventKind::kCoreDump;
        // Tries to climb out of a directory, to close the quotes of Content-Disposition and to add
        // a parameter of its own. The download test expects each of these characters replaced.
        dump.fileName = "../../etc/passwd\"; x=1";
        // Names the content by its digest, but nothing is put in the blob store here. Until a test
        // stores kDumpContent, event 42 has a digest without a file.
        dump.blobSha256 = text::Sha256Hex(kDumpContent);
        dump.blobSize = static_cast<int64_t>(kDumpContent.size());
        store.events.push_back(dump);

        // No file name and no blob: this event's download has to come from the logdata in its
        // record.
        model::Event tail;
        tail.id = 43;
        tail.kind = model::EventKind::kLastLog;
        tail.record = "{\"type\":\"err_log\",\"error_no\":2,\"logdata\":\"bGluZSAxCmxpbmUgMgo=\"}";
        store.events.push_back(tail);

        // Fourth in the vector although its id is 45, ahead of event 44. The download test reaches
        // it as events[3] and the dump as events[1], so new events belong at the end.
        model::Event map;
        map.id = 45;
        map.kind = model::EventKind::kMemoryMap;
        map.fileName = "smaps";
        // A host id with slashes and dots in it, since it becomes part of a file name.
        map.hostUuid = "6f1c2a9e-0d3b/../4c57";
        map.receivedMs = 1798781712345;  // 2027-01-01T05:35:12.345Z
        // The same digest as the core dump, so a single Put makes both downloads available.
        map.blobSha256 = text::Sha256Hex(kDumpContent);
        map.blobSize = static_cast<int64_t>(kDumpContent.size());
        store.events.push_back(map);

        // Neither blob nor logdata, so there is nothing to download and the answer has to be 404.
        model::Event plain;
        plain.id = 44;
        plain.kind = model::EventKind::kError;
        plain.record = "{\"type\":\"err_log\"}";
        store.events.push_back(plain);
    }

    // An empty token gives a console that asks for none and goes by the Host instead. The handler
    // is given the fixture's store and a pointer to its counters, so it must not outlive the
    // fixture; the tests keep it as a local.
    console::ConsoleHandler Make(const std::string& token)
    {
        console::ConsoleOptions options;
        options.token = token;
        options.api.intake = &counters;
        return console::ConsoleHandler(store, options);
    }

    // Declared before the store because members are destroyed in reverse: the blob store inside
    // goes first and the directory it was opened in last.
    TempDir directory;
    TableStore store;
    intake::IntakeCounters counters;
};

TEST_F(ConsoleHandlerTest, EveryAnswerCarriesTheSecurityHeaders)
{
    console::ConsoleHandler console = Make("");
    // One path of each sort: pages, a script, an API answer and unknown paths inside and outside
    // the API. The headers must be on the 404s as well, as a browser renders an error page like
    // any other.
    for (const std::string path :
         {"/", "/issue", "/static/app.js", "/api/issues", "/api/nope", "/nope"}) {
        const http::HttpResponse response = console.Handle(Get(path), kNow);
        const std::string csp = Header(response, "Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
        // Searches the whole policy and not just script-src, so the exception is refused for
        // styles too. The pages can live with that because they carry neither inline scripts nor
        // style attributes, which the next test checks.
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
        EXPECT_EQ(Header(response, "X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(Header(response, "X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(Header(response, "X-Console-Auth"), "none") << path;
    }
}

TEST_F(ConsoleHandlerTest, PagesAreTheEmbeddedFilesWithoutInlineScript)
{
    console::ConsoleHandler console = Make("");
    for (const std::string path : {"/", "/issue", "/event", "/hosts", "/host", "/server"}) {
        const http::HttpResponse response = console.Handle(Get(path), kNow);
        ASSERT_EQ(response.status, 200) << path;
        EXPECT_EQ(Header(response, "Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(response.body.find("<script src=\"/static/app.js\" defer></script>"),
                  std::string::npos);
        // The one script tag is the external one; no handlers in markup.
        EXPECT_EQ(response.body.find("<script>"), std::string::npos) << path;
        EXPECT_EQ(response.body.find("onclick"), std::string::npos) << path;
        EXPECT_EQ(response.body.find("style="), std::string::npos) << path;
    }
    const http::HttpResponse script = console.Handle(Get("/static/app.js"), kNow);
    EXPECT_EQ(Header(script, "Content-Type"), "text/javascript; charset=utf-8");
    // The API hands out texts with markup in them unchanged, as the issue titled with a script tag
    // shows. The page script must not have a way to turn such a text into elements, so the names
    // of these calls may not occur in it at all.
    EXPECT_EQ(script.body.find("innerHTML"), std::string::npos);
    EXPECT_EQ(script.body.find("insertAdjacentHTML"), std::string::npos);
    EXPECT_EQ(script.body.find("document.write"), std::string::npos);
    // Not every embedded file is reachable below /static: the page answered at "/" has no second
    // address there. The path with ".." must not lead to a file either.
    EXPECT_EQ(console.Handle(Get("/static/index.html"), kNow).status, 404);
    EXPECT_EQ(console.Handle(Get("/static/../ConsoleApi.cpp"), kNow).status, 404);
}

TEST_F(ConsoleHandlerTest, WithoutATokenOnlyLoopbackHostNamesAreAnswered)
{
    console::ConsoleHandler console = Make("");
    struct Case {
        const char* host;
        int status;
    };
    for (const Case& c :
         {Case{"127.0.0.1:8090", 200}, Case{"localhost:8090", 200}, Case{"[::1]:8090", 200},
          Case{"127.9.9.9", 200}, Case{"evil.example:8090", 403}, Case{"10.0.0.1:8090", 403},
          Case{"", 403}, Case{"[::ffff:127.0.0.1]:1", 403}}) {
        http::HttpRequest request = Get("/api/issues");
        request.headers = {{"Host", c.host}};
        EXPECT_EQ(console.Handle(request, kNow).status, c.status) << c.host;
    }
}

TEST_F(ConsoleHandlerTest, TokenIsNeededAsBearerOrSession)
{
    console::ConsoleHandler console = Make(kToken);
    http::HttpRequest request = Get("/api/issues");
    http::HttpResponse response = console.Handle(request, kNow);
    EXPECT_EQ(response.status, 401);
    EXPECT_NE(Header(response, "WWW-Authenticate").find("Bearer"), std::string::npos);
    // The pages hold no data; their scripts go to the login on the API's 401.
    EXPECT_EQ(console.Handle(Get("/"), kNow).status, 200);
    // The login page, scripts and styles need no token; they hold no data.
    EXPECT_EQ(console.Handle(Get("/login"), kNow).status, 200);
    EXPECT_EQ(console.Handle(Get("/static/style.css"), kNow).status, 200);

    int peer = 0;
    // Near misses: nothing, the first character gone, one character too many, another word, a very
    // long text, and the right length with the last character changed from D to E. A comparison
    // that stops early or goes by a prefix would let one of them in.
    for (const std::string& wrong : std::vector<std::string>{
             std::string(), kToken.substr(1), kToken + "x", "bearer", std::string(2000, 'a'),
             kToken.substr(0, kToken.size() - 1) + "E"}) {
        http::HttpRequest attempt = Get("/api/issues");
        attempt.headers.emplace_back("Authorization", "Bearer " + wrong);
        // Each from an address of its own, below the guessing throttle.
        attempt.peerAddress = "10.0.0." + std::to_string(++peer);
        // Only the length of the wrong token is printed on failure, which is enough to tell which
        // case it was.
        EXPECT_EQ(console.Handle(attempt, kNow).status, 401) << wrong.size();
    }
    // The scheme's name is matched without regard to case, and more than one space may stand
    // before the token.
    for (const std::string scheme : {"Bearer ", "bearer ", "BEARER  "}) {
        http::HttpRequest attempt = Get("/api/issues");
        attempt.headers.emplace_back("Authorization", scheme + kToken);
        EXPECT_EQ(console.Handle(attempt, kNow).status, 200) << scheme;
    }
    // With a token the console answers any Host: the token is the guard.
    http::HttpRequest remote = Get("/api/issues");
    remote.headers = {{"Host", "console.example:8090"}, {"Authorization", "Bearer " + kToken}};
    EXPECT_EQ(console.Handle(remote, kNow).status, 200);
}

// Guesses from one address, by bearer or by the login form: a few answered,
// then each waits longer before the next is even looked at, then a
// lockout; another address is not held back, and a right token after the
// wait clears the count.
TEST_F(ConsoleHandlerTest, WrongTokensSlowThenLockOutTheirAddress)
{
    const auto bearer = [](const std::string& token, const std::string& peer) {
        HttpRequest request = Get("/api/issues");
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.peerAddress = peer;
        return request;
    };
    // The login form is sent with the console's own origin, since a login from elsewhere is
    // refused with 403 before its token counts for anything.
    const auto form = [](const std::string& token, const std::string& peer) {
        HttpRequest request = Post("/login", "http://127.0.0.1:8090");
        request.body = "token=" + token;
        request.peerAddress = peer;
        return request;
    };
    // The two lambdas have different types, so both are wrapped in std::function to go through one
    // loop. Everything below then holds for the header and for the form alike.
    for (const auto& attempt :
         {std::function<HttpRequest(const std::string&, const std::string&)>(bearer),
          std::function<HttpRequest(const std::string&, const std::string&)>(form)}) {
        // A new handler for each way of guessing: both rounds use the same addresses and start
        // again at kNow, so failures left from the first would spoil the second.
        ConsoleHandler console = Make(kToken);
        const int wrongStatus = 401;
        int64_t now = kNow;
        // These failures cost no wait. The one after the loop is still answered with 401 but
        // starts the first wait, and from then on the address gets 429.
        for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
            EXPECT_EQ(console.Handle(attempt("wrong", "10.1.1.1"), now).status, wrongStatus);
        }
        // The next wrong one is looked at, then a wait that doubles.
        EXPECT_EQ(console.Handle(attempt("wrong", "10.1.1.1"), now).status, wrongStatus);
        HttpResponse held = console.Handle(attempt(kToken, "10.1.1.1"), now);
        EXPECT_EQ(held.status, 429) << "a right token inside the wait is not looked at";
        EXPECT_EQ(Header(held, "Retry-After"), "1");
        EXPECT_EQ(console.Handle(attempt(kToken, "10.1.1.2"), now).status, 200)
            << "another address";
        // Exactly at the end of the wait the next attempt is looked at again. As it is wrong, the
        // wait doubles to 2000 ms: at 1999 ms the address is still held, at 2000 ms it is free.
        now += LoginThrottle::kFirstDelayMs;
        EXPECT_EQ(console.Handle(attempt("wrong", "10.1.1.1"), now).status, wrongStatus);
        EXPECT_EQ(console.Handle(attempt("wrong", "10.1.1.1"), now + 1999).status, 429);
        // Asked at the moment the wait began, so the full 2000 ms are left and the header says 2.
        // The header counts in seconds.
        EXPECT_EQ(Header(console.Handle(attempt("wrong", "10.1.1.1"), now), "Retry-After"), "2");
        now += 2000;
        // The right token after the wait gets in and clears the count.
        const HttpResponse in = console.Handle(attempt(kToken, "10.1.1.1"), now);
        EXPECT_EQ(in.status, 200);
        // Answered with 401 and no wait before it, as the count started anew. It is the first
        // failure of the new count, which is why answered starts at 1 below.
        EXPECT_EQ(console.Handle(attempt("wrong", "10.1.1.1"), now).status, wrongStatus);

        // Guessing on through every wait: locked out, and it is logged.
        ::testing::internal::CaptureStderr();
        int answered = 1;
        // Each step moves on by the longest wait, so no wait can still be running when the next
        // guess arrives. The limit of 200 ends the loop if guesses stop being answered; the check
        // on answered then reports it.
        for (int i = 0; i < 200 && answered < LoginThrottle::kLockoutFailures; ++i) {
            now += LoginThrottle::kMaxDelayMs;
            if (console.Handle(attempt("wrong", "10.1.1.1"), now).status == wrongStatus) {
                ++answered;
            }
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answered, LoginThrottle::kLockoutFailures);
        EXPECT_NE(log.find("logins from 10.1.1.1 locked out"), std::string::npos) << log;
        // The log names the address and must not show the configured token.
        EXPECT_EQ(log.find(kToken), std::string::npos);
        // The longest ordinary wait has passed and the right token is still held back, so this is
        // the lockout and not one more wait. After kLockoutMs it gets in.
        EXPECT_EQ(
            console.Handle(attempt(kToken, "10.1.1.1"), now + LoginThrottle::kMaxDelayMs).status,
            429);
        EXPECT_EQ(
            console.Handle(attempt(kToken, "10.1.1.1"), now + LoginThrottle::kLockoutMs).status,
            200);
    }
}

// One host can usually choose freely among the addresses of its /64, so counting single IPv6
// addresses would give it a fresh set of free guesses with each one.
TEST(LoginThrottleTest, AnIpv6AddressCountsByItsSlash64)
{
    LoginThrottle throttle;
    // Runs to kFreeFailures inclusive, one failure more than is free, and each comes from another
    // address: ::1, ::2 and so on. Counted singly, none of them would have to wait.
    for (int i = 0; i <= LoginThrottle::kFreeFailures; ++i) {
        throttle.Failed("2001:db8:1:2::" + std::to_string(i + 1), kNow);
    }
    // Shares the first four groups, 2001:db8:1:2, with the failures above and so has to wait
    // although it never failed. The next address differs in the fourth group and is free.
    EXPECT_GT(throttle.WaitMs("2001:db8:1:2:ffff::9", kNow), 0);
    EXPECT_EQ(throttle.WaitMs("2001:db8:1:3::1", kNow), 0);
    EXPECT_EQ(throttle.WaitMs("10.0.0.1", kNow), 0);
    // Failures an hour old are forgotten.
    throttle.Failed("2001:db8:1:2::1", kNow + LoginThrottle::kForgetMs);
    // Had the old failures still counted, this one would come after the free ones and start a
    // wait. No wait shows that it was counted as the first.
    EXPECT_EQ(throttle.WaitMs("2001:db8:1:2::1", kNow + LoginThrottle::kForgetMs), 0);
}

TEST_F(ConsoleHandlerTest, LoginStartsASessionForTheSessionHeaderThatLogoutEnds)
{
    console::ConsoleHandler console = Make(kToken);
    http::HttpRequest wrong = Post("/login", "http://127.0.0.1:8090");
    wrong.body = "token=not-it";
    HttpResponse refused = console.Handle(wrong, kNow);
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(ParseJson(refused)["error"].IsString());

    http::HttpRequest foreign = Post("/login", "http://evil.example");
    // The token is right, so the 403 is due to the origin alone: another site must not be able to
    // log a browser in.
    foreign.body = "token=" + kToken;
    EXPECT_EQ(console.Handle(foreign, kNow).status, 403);

    http::HttpRequest login = Post("/login", "http://127.0.0.1:8090");
    login.body = "token=" + kToken;
    const HttpResponse in = console.Handle(login, kNow);
    ASSERT_EQ(in.status, 200);
    // No cookie: a browser would send it to every port of this host.
    EXPECT_TRUE(Header(in, "Set-Cookie").empty());
    // Copied into a string at once, because the document that owns the text is a temporary and is
    // gone at the end of the statement.
    const std::string session = ParseJson(in)["session"].GetString();
    EXPECT_EQ(session.size(), 64u);
    EXPECT_EQ(session.find(kToken), std::string::npos) << "the session is not the token";

    const auto withSession = [](const std::string& value) {
        HttpRequest request = Get("/api/issues");
        request.headers.emplace_back(ConsoleAuth::kSessionHeader, value);
        return request;
    };
    EXPECT_EQ(console.Handle(withSession(session), kNow).status, 200);
    // A session ends exactly at its lifetime: the last millisecond in which it is good is
    // kSessionLifetimeMs - 1 after the login.
    EXPECT_EQ(console.Handle(withSession(session), kNow + ConsoleAuth::kSessionLifetimeMs).status,
              401);
    // The value as a cookie is nothing.
    HttpRequest asCookie = Get("/api/issues");
    asCookie.headers.emplace_back("Cookie", "vexil_console=" + session);
    EXPECT_EQ(console.Handle(asCookie, kNow).status, 401);

    // The same login request sent again must give another value, so a session cannot be worked out
    // from the token.
    const std::string second = ParseJson(console.Handle(login, kNow))["session"].GetString();
    EXPECT_NE(second, session);
    HttpRequest logout = Post("/logout", "http://127.0.0.1:8090");
    logout.headers.emplace_back(ConsoleAuth::kSessionHeader, second);
    // Logging out answers with a redirect and ends the session in the server: the same value is
    // refused at once and not just forgotten by the page.
    EXPECT_EQ(console.Handle(logout, kNow).status, 303);
    EXPECT_EQ(console.Handle(withSession(second), kNow).status, 401);
}

// A link cannot carry the session header: a download's ticket opens that
// download once, for a minute, and no other path.
TEST_F(ConsoleHandlerTest, DownloadTicketsOpenOneDownloadOnce)
{
    std::string sha256;
    std::string error;
    // Stored before the tickets are tried, so that a good ticket gives 200. Without the content it
    // would give 404, which says nothing about the ticket.
    ASSERT_EQ(store.blobs.Put(kDumpContent, sha256, error), BlobStore::PutResult::kStored) << error;
    ConsoleHandler console = Make(kToken);
    HttpRequest login = Post("/login", "http://127.0.0.1:8090");
    login.body = "token=" + kToken;
    const std::string session = ParseJson(console.Handle(login, kNow))["session"].GetString();
    // Asks with the session for a ticket to one path, at kNow, and returns what follows the first
    // equals sign of the URL. The paths hold no such sign themselves.
    const auto ticketFor = [&](const std::string& path) {
        HttpRequest ask = Post(path + "-ticket", "http://127.0.0.1:8090");
        ask.headers.emplace_back(ConsoleAuth::kSessionHeader, session);
        const HttpResponse answer = console.Handle(ask, kNow);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const std::string url = ParseJson(answer)["url"].GetString();
        // rfind with position 0 looks at the start alone, so this checks that the URL begins with
        // the path asked for.
        EXPECT_EQ(url.rfind(path + "?ticket=", 0), 0u) << "[" << url << "]";
        return url.substr(url.find('=') + 1);
    };
    // The request for a ticket needs the session itself, otherwise a ticket would open a download
    // to anyone who asks.
    HttpRequest anonymous = Post("/api/events/42/download-ticket", "http://127.0.0.1:8090");
    EXPECT_EQ(console.Handle(anonymous, kNow).status, 401);

    const std::string ticket = ticketFor("/api/events/42/download");
    struct Case {
        const char* path;
        int64_t atMs;
        int status;
    };
    // In order: a wrong path uses the ticket up too.
    for (const Case& c :
         {Case{"/api/events/42/download", kNow, 200}, Case{"/api/events/42/download", kNow, 401}}) {
        EXPECT_EQ(console.Handle(Get(c.path, {{"ticket", ticket}}), c.atMs).status, c.status);
    }
    // Shown at event 43 first, a path it was not given for. The ticket is spent by that, so it
    // fails at its own path afterwards, where a fresh one would give 200.
    const std::string other = ticketFor("/api/events/42/download");
    EXPECT_EQ(console.Handle(Get("/api/events/43/download", {{"ticket", other}}), kNow).status,
              401);
    EXPECT_EQ(console.Handle(Get("/api/events/42/download", {{"ticket", other}}), kNow).status,
              401);
    // Unused until exactly kLifetimeMs after it was given out, which is already too late.
    const std::string late = ticketFor("/api/events/42/download");
    EXPECT_EQ(console
                  .Handle(Get("/api/events/42/download", {{"ticket", late}}),
                          kNow + DownloadTickets::kLifetimeMs)
                  .status,
              401);
    // Tickets are for downloads alone.
    HttpRequest notDownload = Post("/api/issues-ticket", "http://127.0.0.1:8090");
    notDownload.headers.emplace_back(ConsoleAuth::kSessionHeader, session);
    // With a valid session the answer is 404 and not 401: there is no such path, so no ticket can
    // be had for other parts of the API.
    EXPECT_EQ(console.Handle(notDownload, kNow).status, 404);
    EXPECT_EQ(console.Handle(Get("/api/issues", {{"ticket", late}}), kNow).status, 401);
}

// A form without a token, or with an empty one, is a failed login: an empty
// candidate must never stand for "no token configured".
TEST_F(ConsoleHandlerTest, LoginWithoutATokenIsRefused)
{
    console::ConsoleHandler console = Make(kToken);
    int peer = 0;
    // The token missing in several ways: empty, no body, a name without an equals sign, the right
    // token under another name or with a capital T, and %00, a zero byte that reads as an empty
    // text wherever strings end at zero.
    for (const std::string& body :
         std::vector<std::string>{"token=", "", "token", "other=" + kToken, "token=&other=1",
                                  "Token=" + kToken, "token=%00"}) {
        http::HttpRequest login = Post("/login", "http://127.0.0.1:8090");
        login.body = body;
        // Each from an address of its own, below the guessing throttle.
        login.peerAddress = "10.0.1." + std::to_string(++peer);
        const http::HttpResponse refused = console.Handle(login, kNow);
        EXPECT_EQ(refused.status, 401) << body;
        EXPECT_FALSE(ParseJson(refused).HasMember("session")) << body;
        EXPECT_TRUE(Header(refused, "Set-Cookie").empty()) << body;
    }
}

// A browser sends the Origin of the page that makes a POST, and a foreign page cannot change it. A
// script outside a browser sends none, so its bearer token, which browsers do not add by
// themselves, is taken in its place.
TEST_F(ConsoleHandlerTest, ChangesNeedThisOriginUnlessSentWithTheBearerToken)
{
    console::ConsoleHandler open = Make("");
    struct Case {
        const char* origin;
        int status;
    };
    // Another port is another origin, so 8091 is refused. A missing Origin and the text "null" are
    // refused too, as neither shows that the request comes from the console's page.
    for (const Case& c : {Case{"http://127.0.0.1:8090", 200}, Case{"", 403}, Case{"null", 403},
                          Case{"http://127.0.0.1:8091", 403}, Case{"http://evil.example", 403}}) {
        EXPECT_EQ(open.Handle(Post("/api/issues/7/resolve", c.origin), kNow).status, c.status)
            << c.origin;
    }
    // Five requests and one call: the refusals happen before the store is touched.
    EXPECT_EQ(store.resolvedCalls.size(), 1u);
    // A GET never resolves an issue, or a mere link or image could do it. The path is known, hence
    // 405 and not 404.
    EXPECT_EQ(open.Handle(Get("/api/issues/7/resolve"), kNow).status, 405);

    console::ConsoleHandler guarded = Make(kToken);
    // No Origin at all but the bearer token: accepted. The request below it has the same token
    // with a foreign Origin and is refused, so the token makes up for a missing Origin and not for
    // a wrong one.
    http::HttpRequest script = Post("/api/issues/7/reopen", "");
    script.headers.emplace_back("Authorization", "Bearer " + kToken);
    const http::HttpResponse reopened = guarded.Handle(script, kNow);
    EXPECT_EQ(reopened.status, 200) << reopened.body;
    // Both handlers work on the same store: the issue was resolved through the open console above,
    // and the answer shows it open again.
    EXPECT_STREQ(ParseJson(reopened)["issue"]["status"].GetString(), "open");
    http::HttpRequest crossSite = Post("/api/issues/7/resolve", "http://evil.example");
    crossSite.headers.emplace_back("Authorization", "Bearer " + kToken);
    EXPECT_EQ(guarded.Handle(crossSite, kNow).status, 403);
    // An ASSERT, since back() on an empty vector is undefined. The two calls are the resolve of
    // the first loop and this reopen.
    ASSERT_EQ(store.resolvedCalls.size(), 2u);
    EXPECT_EQ(store.resolvedCalls.back(), std::make_pair(int64_t{7}, false));
    EXPECT_EQ(open.Handle(Post("/api/issues/99/resolve", "http://127.0.0.1:8090"), kNow).status,
              404);
}

TEST_F(ConsoleHandlerTest, IssueListPassesTheFilterAndAddsTheTrend)
{
    console::ConsoleHandler console = Make("");
    const http::HttpResponse response = console.Handle(Get("/api/issues", {{"kind", "crash"},
                                                                           {"app", "a b"},
                                                                           {"host", "h"},
                                                                           {"text", "disk"},
                                                                           {"status", "open"},
                                                                           {"since", "7d"},
                                                                           {"sort", "count"},
                                                                           {"order", "asc"},
                                                                           {"limit", "20"},
                                                                           {"offset", "40"}}),
                                                       kNow);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(store.lastFilter.kind, "crash");
    EXPECT_EQ(store.lastFilter.app, "a b");
    EXPECT_EQ(store.lastFilter.host, "h");
    EXPECT_EQ(store.lastFilter.text, "disk");
    EXPECT_EQ(store.lastFilter.status, "open");
    // "7d" is counted back from the time given to Handle: 1798000000000 less 604800000 ms is
    // 1797395200000.
    EXPECT_EQ(store.lastFilter.sinceMs, kNow - 7 * 24 * 3600 * 1000LL);
    EXPECT_EQ(store.lastFilter.sort, "count");
    EXPECT_FALSE(store.lastFilter.descending);
    EXPECT_EQ(store.lastFilter.limit, 20);
    EXPECT_EQ(store.lastFilter.offset, 40);
    // The query language's terms reach the store as conditions, never text.
    const http::HttpResponse queried = console.Handle(
        Get("/api/issues", {{"query", "kind:crash app:sc* 'x' is:regressed"}}), kNow);
    ASSERT_EQ(queried.status, 200) << queried.body;
    // This request replaced the filter kept from the one before, which is why the fields above
    // were checked first. The word keeps its single quotes, so they have no meaning in the query
    // language, and the star stays in the pattern for the store to apply.
    EXPECT_EQ(store.lastFilter.kinds, std::vector<std::string>{"crash"});
    EXPECT_EQ(store.lastFilter.appPattern, "sc*");
    EXPECT_EQ(store.lastFilter.words, std::vector<std::string>{"'x'"});
    EXPECT_EQ(store.lastFilter.states, std::vector<std::string>{"regressed"});
    // No sort was sent with this query, yet the store is told to order by relevance.
    EXPECT_EQ(store.lastFilter.sort, "relevance");
    const rapidjson::Document json = ParseJson(response);
    EXPECT_EQ(json["total"].GetInt(), 1);
    const auto& issue = json["issues"][0];
    EXPECT_STREQ(issue["title"].GetString(), "<script>alert(1)</script>");
    ASSERT_EQ(issue["trend"].Size(), 14u);
    // The double fills each day with the issue's id, so a 7 on the last of the 14 days shows that
    // the trend belongs to issue 7.
    EXPECT_EQ(issue["trend"][13].GetInt(), 7);

    // Each entry is one bad parameter that must be refused and not ignored: unknown kinds, units,
    // sorts and states, limits outside 1 to 1000, an offset that is no number, a parameter name
    // that does not exist, and queries with an unknown kind or an open quote.
    for (const auto& bad : std::vector<http::HttpFields>{{{"kind", "file"}},
                                                         {{"since", "7y"}},
                                                         {{"since", "-1d"}},
                                                         {{"sort", "title;--"}},
                                                         {{"order", "up"}},
                                                         {{"limit", "0"}},
                                                         {{"limit", "1001"}},
                                                         {{"offset", "x"}},
                                                         {{"status", "closed"}},
                                                         {{"q", "disk"}},
                                                         {{"query", "kind:crsh"}},
                                                         {{"query", "\"open"}}}) {
        const http::HttpResponse refused = console.Handle(Get("/api/issues", bad), kNow);
        EXPECT_EQ(refused.status, 400) << bad[0].first << "=" << bad[0].second;
        EXPECT_TRUE(ParseJson(refused)["error"].IsString());
    }
}

TEST_F(ConsoleHandlerTest, EventsComeBackAsValidJsonWithTheirTextsAsText)
{
    console::ConsoleHandler console = Make("");
    const http::HttpResponse response = console.Handle(Get("/api/events/41"), kNow);
    ASSERT_EQ(response.status, 200);
    rapidjson::Document json;
    // RapidJSON does not check the encoding unless told to, so without this flag invalid UTF-8 in
    // the answer would pass unnoticed.
    json.Parse<rapidjson::kParseValidateEncodingFlag>(response.body.c_str());
    ASSERT_FALSE(json.HasParseError()) << "not valid UTF-8 JSON: " << response.body;
    const auto& event = json["event"];
    // Each invalid byte became one U+FFFD, EF BF BD in UTF-8, and the letters around them stayed.
    // The literal is split because the b would otherwise be read as part of the last hex escape.
    EXPECT_STREQ(event["title"].GetString(),
                 "a\xEF\xBF\xBD\xEF\xBF\xBD"
                 "b");
    // The record arrives as a JSON object inside the event and not as a string to be parsed again.
    // Its markup is unchanged; showing it as text is up to the page.
    EXPECT_STREQ(event["record"]["client_name"].GetString(), "<b>x</b>");
    EXPECT_STREQ(event["record"]["backtrace_info"].GetString(), "<img src=x onerror=alert(1)>");
    EXPECT_EQ(event["analysis"]["signal"].GetInt(), 11);
    // The length is compared and not the text: a C string comparison would stop at the zero
    // character and accept a name cut to "f".
    EXPECT_EQ(event["analysis"]["threads"][0]["frames"][0]["function"].GetStringLength(), 2u);
    EXPECT_STREQ(event["kind"].GetString(), "crash");

    const http::HttpResponse issue = console.Handle(Get("/api/issues/7"), kNow);
    ASSERT_EQ(issue.status, 200);
    const rapidjson::Document detail = ParseJson(issue);
    EXPECT_STREQ(detail["hosts"][0]["host"].GetString(), "host-a");
    EXPECT_STREQ(detail["versions"][0].GetString(), "5.2.1");
    EXPECT_EQ(detail["events"][0]["id"].GetInt(), 41);

    // An id has to be a positive number and nothing else: zero, a minus sign and trailing letters
    // give the same 404 as an event that does not exist.
    EXPECT_EQ(console.Handle(Get("/api/events/999"), kNow).status, 404);
    EXPECT_EQ(console.Handle(Get("/api/events/0"), kNow).status, 404);
    EXPECT_EQ(console.Handle(Get("/api/events/-1"), kNow).status, 404);
    EXPECT_EQ(console.Handle(Get("/api/events/41x"), kNow).status, 404);
}

// The console must hand limit and offset to the store and not fetch all hosts and cut the list
// itself. Without arguments it asks for 50 from 0; 1000 is the largest limit, and a larger one is
// refused and not lowered.
TEST_F(ConsoleHandlerTest, HostListsComeInBoundedPagesAskedOfTheStore)
{
    for (int i = 0; i < 5; ++i) {
        HostRow host;
        host.key = "host-" + std::to_string(i);
        store.hosts.push_back(host);
    }
    ConsoleHandler console = Make("");
    struct Case {
        const char* path;
        HttpFields args;
        int status;
        // -1 here and in offset means that the store must not have been asked at all.
        int limit;  // what the store was asked for
        int offset;
    };
    const std::vector<Case> cases = {
        {"/api/hosts", {}, 200, 50, 0},
        {"/api/hosts", {{"limit", "2"}, {"offset", "3"}}, 200, 2, 3},
        {"/api/hosts", {{"limit", "1000"}}, 200, 1000, 0},
        {"/api/hosts", {{"limit", "1001"}}, 400, -1, -1},
        {"/api/hosts", {{"limit", "0"}}, 400, -1, -1},
        {"/api/hosts", {{"offset", "-1"}}, 400, -1, -1},
        {"/api/hosts", {{"sort", "x"}}, 400, -1, -1},
        {"/api/issues/7", {}, 200, 50, 0},
        {"/api/issues/7", {{"limit", "10"}, {"offset", "20"}}, 200, 10, 20},
        {"/api/issues/7", {{"limit", "100000"}}, 400, -1, -1},
    };
    for (const Case& c : cases) {
        // Reset before each case, or the range left by the case before could hide that a refused
        // request reached the store, or that a good one did not.
        store.lastRange = PageRange{-1, -1};
        const HttpResponse response = console.Handle(Get(c.path, c.args), kNow);
        SCOPED_TRACE(std::string(c.path) + " " + response.body);
        ASSERT_EQ(response.status, c.status);
        EXPECT_EQ(store.lastRange.limit, c.limit);
        EXPECT_EQ(store.lastRange.offset, c.offset);
        if (c.status != 200) {
            continue;
        }
        const rapidjson::Document json = ParseJson(response);
        EXPECT_EQ(json["limit"].GetInt(), c.limit);
        EXPECT_EQ(json["offset"].GetInt(), c.offset);
        if (std::string(c.path) == "/api/hosts") {
            EXPECT_EQ(json["total"].GetInt(), 5);
            // The last page may be short: limit 2 at offset 3 leaves min(2, 5 - 3) = 2 hosts, the
            // default 50 at offset 0 gives min(50, 5) = 5. The max keeps an offset past the end
            // from giving a negative number.
            const int shown = std::max(0, std::min(c.limit, 5 - c.offset));
            EXPECT_EQ(json["hosts"].Size(), static_cast<rapidjson::SizeType>(shown));
        } else {
            // The total does not depend on the page: it is 1 even for offset 20, where no host is
            // left to show.
            EXPECT_EQ(json["hosts_total"].GetInt(), 1);
        }
    }
}

TEST_F(ConsoleHandlerTest, DownloadsAreAttachmentsWithTheKeptBytes)
{
    console::ConsoleHandler console = Make("");
    // Not kept yet: a clear 404, not an empty file.
    EXPECT_EQ(console.Handle(Get("/api/events/42/download"), kNow).status, 404);
    std::string sha256;
    std::string error;
    ASSERT_EQ(store.blobs.Put(kDumpContent, sha256, error), store::BlobStore::PutResult::kStored)
        << error;
    const http::HttpResponse dump = console.Handle(Get("/api/events/42/download"), kNow);
    ASSERT_EQ(dump.status, 200);
    // Streamed from the kept file, not copied into the answer.
    EXPECT_TRUE(dump.body.empty());
    // An ASSERT, because the next line dereferences the file.
    ASSERT_NE(dump.file, nullptr);
    EXPECT_EQ(FileBodyText(*dump.file), kDumpContent);
    EXPECT_EQ(Header(dump, "Content-Type"), "application/octet-stream");
    // The agent's name, with nothing that could leave the quotes or a directory.
    EXPECT_EQ(Header(dump, "Content-Disposition"),
              "attachment; filename=\"_._.._etc_passwd___x_1\"");
    EXPECT_EQ(Header(dump, "X-Content-Type-Options"), "nosniff");

    const http::HttpResponse tail = console.Handle(Get("/api/events/43/download"), kNow);
    ASSERT_EQ(tail.status, 200);
    // Event 43 has no blob: the text is decoded from the base64 logdata in its record and sent in
    // the body, unlike the dump above, which leaves the body empty.
    EXPECT_EQ(tail.body, "line 1\nline 2\n");
    EXPECT_EQ(Header(tail, "Content-Disposition"), "attachment; filename=\"event-43.log\"");

    // Every memory map is "smaps": named by its host, made safe, and its time.
    const http::HttpResponse map = console.Handle(Get("/api/events/45/download"), kNow);
    ASSERT_EQ(map.status, 200);
    // The slashes in the host's id became underscores while the dots stayed. The time is the
    // event's receivedMs in UTC with the milliseconds dropped: 05:35:12.345 gives T053512Z.
    EXPECT_EQ(Header(map, "Content-Disposition"),
              "attachment; filename=\"smaps-6f1c2a9e-0d3b_.._4c57-20270101T053512Z\"");
    // events[3] is event 45. Without a host id the name falls back to the host's address.
    store.events[3].hostUuid.clear();
    store.events[3].hostIp = "192.0.2.7";
    EXPECT_EQ(Header(console.Handle(Get("/api/events/45/download"), kNow), "Content-Disposition"),
              "attachment; filename=\"smaps-192.0.2.7-20270101T053512Z\"");

    EXPECT_EQ(console.Handle(Get("/api/events/44/download"), kNow).status, 404);
    // A digest field that holds a path must not be used as one. The dump's content is in the store
    // by now, so the 404 is due to this value alone.
    store.events[1].blobSha256 = "../../../etc/passwd";
    EXPECT_EQ(console.Handle(Get("/api/events/42/download"), kNow).status, 404);
}

// Each report counts once as received and then as accepted or refused, so three received are made
// up of one accepted and two refused.
TEST_F(ConsoleHandlerTest, ServerPageCountsReceivedAndRefusedReports)
{
    for (int i = 0; i < 3; ++i) {
        counters.Received();
    }
    counters.Accepted("error");
    counters.Refused(400, "record-check");
    counters.Refused(400, "record-check");
    console::ConsoleHandler console = Make("");
    const http::HttpResponse response = console.Handle(Get("/api/server"), kNow);
    ASSERT_EQ(response.status, 200);
    const rapidjson::Document json = ParseJson(response);
    const auto& intake = json["intake"];
    EXPECT_EQ(intake["received"].GetInt(), 3);
    EXPECT_EQ(intake["accepted"].GetInt(), 1);
    // The counters are not given a time here, so the test does not rely on which minute the counts
    // fell into: it adds up all minutes and compares the sums.
    int64_t received = 0;
    int64_t refused = 0;
    for (const auto& minute : intake["per_minute"].GetArray()) {
        received += minute["received"].GetInt64();
        refused += minute["refused"].GetInt64();
    }
    EXPECT_EQ(received, 3);
    EXPECT_EQ(refused, 2);
    // Two refusals for the same reason make one row with count 2 and not two rows.
    ASSERT_EQ(intake["refused_by_reason"].Size(), 1u);
    EXPECT_STREQ(intake["refused_by_reason"][0]["reason"].GetString(), "record-check");
    EXPECT_EQ(intake["refused_by_reason"][0]["count"].GetInt(), 2);
    EXPECT_EQ(intake["refused_by_status"][0]["status"].GetInt(), 400);
    EXPECT_EQ(json["store"]["issues"].GetInt(), 1);
}

TEST(ConsoleAccessTest, NonLoopbackAddressesNeedAUsableTokenAndTls)
{
    ConsoleTransport plain;
    ConsoleTransport tls;
    tls.certificateFile = "cert.pem";
    tls.keyFile = "key.pem";
    ConsoleTransport proxied;
    proxied.behindTlsProxy = true;
    // A certificate without its key. This is refused even on loopback, where no TLS is asked for,
    // since half a setting cannot be what the operator meant to run.
    ConsoleTransport halfTls;
    halfTls.certificateFile = "cert.pem";
    struct Case {
        const char* host;
        std::string token;
        ConsoleTransport transport;
        bool allowed;
    };
    // Loopback may go without token and TLS, but a token that is set must be usable there too: 31
    // characters are too few, 2000 too many, and a space added to 31 does not make up the 32nd.
    // Off loopback a good token without TLS is refused. A name such as console.example does not
    // count as loopback.
    for (const Case& c :
         {Case{"127.0.0.1", "", plain, true}, Case{"::1", "", plain, true},
          Case{"localhost", "", plain, true}, Case{"0.0.0.0", "", plain, false},
          Case{"::", "", plain, false}, Case{"192.0.2.1", "", plain, false},
          Case{"console.example", "", plain, false}, Case{"0.0.0.0", kToken, plain, false},
          Case{"0.0.0.0", kToken, tls, true}, Case{"0.0.0.0", kToken, proxied, true},
          Case{"127.0.0.1", kToken, plain, true}, Case{"127.0.0.1", kToken, tls, true},
          // Without a token, named users may be the logins: known once the
          // store is open (CheckConsoleLogins).
          Case{"0.0.0.0", "", tls, true}, Case{"0.0.0.0", "", proxied, true},
          Case{"127.0.0.1", kToken, halfTls, false},
          Case{"0.0.0.0", std::string(31, 'x'), tls, false},
          Case{"127.0.0.1", std::string(31, 'x'), plain, false},
          Case{"0.0.0.0", std::string(31, 'x') + " ", tls, false},
          Case{"0.0.0.0", std::string(2000, 'x'), tls, false}}) {
        std::string why;
        EXPECT_EQ(CheckConsoleAccess(c.host, c.token, c.transport, why), c.allowed)
            << c.host << " " << why;
        if (!c.allowed) {
            EXPECT_FALSE(why.empty());
            // An empty token is left out because find returns 0 for an empty text in any string,
            // and the check would fail without meaning anything.
            if (!c.token.empty()) {
                EXPECT_EQ(why.find(c.token), std::string::npos);
            }
        }
    }
}

// Off loopback someone must log in: a named user in the store, or the
// deprecated console_token; on loopback nobody need.
TEST(ConsoleAccessTest, OffLoopbackNamedUsersOrTheTokenAreTheLogins)
{
    struct Case {
        const char* host;
        std::string token;
        bool users;
        bool allowed;
    };
    for (const Case& c : {Case{"0.0.0.0", "", false, false}, Case{"0.0.0.0", "", true, true},
                          Case{"0.0.0.0", kToken, false, true}, Case{"0.0.0.0", kToken, true, true},
                          Case{"192.0.2.1", "", false, false}, Case{"::", "", true, true},
                          Case{"127.0.0.1", "", false, true}, Case{"localhost", "", false, true}}) {
        std::string why;
        EXPECT_EQ(CheckConsoleLogins(c.host, c.token, c.users, why), c.allowed)
            << c.host << " users " << c.users << " token " << !c.token.empty();
        // The reason is filled exactly when access is refused. It is declared inside the loop so
        // that no text is left over from the case before.
        EXPECT_EQ(why.empty(), c.allowed) << why;
    }
}

TEST(ConsoleAddressTest, PortAloneMeansLoopback)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // An IPv6 address needs its brackets: in "::1:8090" nothing tells the port from the last
    // group. Port 0 is accepted and 65536 is not; an empty host, an empty port and a port with
    // letters are errors and do not fall back to a default.
    for (const Case& c :
         {Case{"8090", true, "127.0.0.1", 8090}, Case{"0", true, "127.0.0.1", 0},
          Case{"0.0.0.0:80", true, "0.0.0.0", 80}, Case{"[::1]:8090", true, "::1", 8090},
          Case{"localhost:1", true, "localhost", 1}, Case{"65536", false, "", 0},
          Case{":8090", false, "", 0}, Case{"[]:8090", false, "", 0},
          Case{"::1:8090", false, "", 0}, Case{"host:", false, "", 0},
          Case{"host:8x", false, "", 0}, Case{"", false, "", 0}}) {
        std::string host;
        int port = -1;
        ASSERT_EQ(console::ParseConsoleAddress(c.text, host, port), c.ok) << c.text;
        // On failure host and port are not checked, so callers should not rely on what they hold
        // then.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// The token as serve and console take it: from the settings file, checked
// for the console's address, never part of a message.
TEST(ConsoleAddressTest, TokenComesFromTheSettingsFileAndNeverIntoAnError)
{
    TempDir dir;
    std::string why;
    cli::ServerSettings missing;
    // A file that does not exist is an error, unlike a file without console_token, which loads and
    // gives an empty token.
    EXPECT_FALSE(missing.Load(dir.file("missing.conf"), why));

    cli::ServerSettings none;
    ASSERT_TRUE(none.Load(dir.write("none.conf", "payload_key = abcdefgh\n"), why)) << why;
    EXPECT_TRUE(none.ConsoleToken().empty());
    EXPECT_TRUE(CheckConsoleAccess("127.0.0.1", none.ConsoleToken(), {}, why)) << why;
    EXPECT_FALSE(CheckConsoleAccess("0.0.0.0", none.ConsoleToken(), {}, why));
    EXPECT_FALSE(CheckConsoleLogins("0.0.0.0", none.ConsoleToken(), false, why));

    const std::string shortToken = "short-secret-value";
    cli::ServerSettings weak;
    ASSERT_TRUE(weak.Load(dir.write("weak.conf", "console_token = " + shortToken + "\n"), why));
    // The failed checks above left a text in why; without clearing it the test for a non-empty
    // reason would pass even if this call gave none.
    why.clear();
    // The token has 18 characters. It is refused on loopback too, and the reason must not quote
    // it, since such messages end up on screens and in logs.
    EXPECT_FALSE(CheckConsoleAccess("127.0.0.1", weak.ConsoleToken(), {}, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find(shortToken), std::string::npos) << why;

    cli::ServerSettings good;
    // The line that starts with # is skipped, and the spaces around the value are cut off. If they
    // were kept, the token would never match the one a user sends.
    ASSERT_TRUE(
        good.Load(dir.write("good.conf", "# console\nconsole_token =  " + kToken + "  \n"), why))
        << why;
    EXPECT_EQ(good.ConsoleToken(), kToken);
    ConsoleTransport proxied;
    proxied.behindTlsProxy = true;
    // The last step of the chain: the token as loaded from the file, on a public address behind a
    // TLS proxy, passes the access check.
    EXPECT_TRUE(CheckConsoleAccess("0.0.0.0", good.ConsoleToken(), proxied, why)) << why;
}
}  // namespace

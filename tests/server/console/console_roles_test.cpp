// Who may do what in the console: users logged in by password, their API
// tokens and the deprecated console_token, over a real store, every API
// route against every kind of caller.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "Accounts.h"
#include "ConsoleHandler.h"
#include "LoginThrottle.h"
#include "TempDir.h"

namespace {

using accounts::Role;

// Requests run at this fixed time unless a test passes another, so session lifetimes and login
// waits move only when a test moves them. It is in milliseconds, as the session lifetime added to
// it below is.
constexpr int64_t kNow = 1798000000000;  // 2026-12-23
const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
// The host and port repeat the Host header that Request sets. Change one and the other must
// follow, or the forms posted here no longer look like they come from the console's own page.
const std::string kOrigin = "http://127.0.0.1:8090";

// Carries no login and no Origin. The callers add what their case needs, so a request used as it
// stands is the anonymous one.
http::HttpRequest Request(const std::string& method, const std::string& path)
{
    http::HttpRequest request;
    request.method = method;
    request.path = path;
    request.headers = {{"Host", "127.0.0.1:8090"}};
    request.peerAddress = "127.0.0.1";
    return request;
}

// The body goes in as given, so a caller percent-encodes whatever has a meaning in a form. The
// address is a parameter because failed logins are counted by address.
http::HttpRequest LoginForm(const std::string& body, const std::string& address = "127.0.0.1")
{
    http::HttpRequest request = Request("POST", "/login");
    request.headers.emplace_back("Origin", kOrigin);
    request.body = body;
    request.peerAddress = address;
    return request;
}

// Gives an empty string when the body is no JSON object, the member is missing or it is not a
// string. A number such as a token's id therefore can't be read with it. The checks run in this
// order because looking up a member needs an object first.
std::string Member(const http::HttpResponse& response, const char* name)
{
    rapidjson::Document document;
    document.Parse(response.body.c_str());
    if (!document.IsObject() || !document.HasMember(name) || !document[name].IsString()) {
        return {};
    }
    return document[name].GetString();
}

class ConsoleRoles : public ::testing::Test {
protected:
    // Builds the state the tests share: one stored error, three users with one role each, and a
    // console with a token. A failed ASSERT here is fatal, and gtest then skips the test body, so
    // no test runs on a null store.
    void SetUp() override
    {
        store::StoreOptions options;
        options.location = m_dir.file("store");
        std::string error;
        m_store = store::OpenStore(options, error);
        ASSERT_NE(m_store, nullptr) << error;
        std::vector<model::Event> events(1);
        model::Event& event = events[0];
        event.receivedMs = kNow - 1000;
        event.peer = "127.0.0.1:40000";
        event.app = "vexil-agent";
        event.hostIp = "10.0.0.1";
        // The route table asks for /api/hosts/host-1 and expects 200, so this value and that path
        // must stay the same.
        event.hostUuid = "host-1";
        event.title = "an error";
        event.fingerprint = "fp";
        event.groupingVersion = 1;
        event.record = R"({"type":"err_log"})";
        ASSERT_TRUE(m_store->Append(events, error)) << error;
        // Append writes the ids it assigned back into the vector, so they can be read only after
        // it has succeeded. They are kept as text because the tests paste them into paths.
        m_issue = std::to_string(events[0].issueId);
        m_event = std::to_string(events[0].id);

        m_accounts = std::make_unique<accounts::Accounts>(*m_store);
        // Only the first element names its type: the list's type is deduced from it, and the bare
        // braces after it are converted to the same pair.
        for (const auto& [name, role] : {std::pair<const char*, Role>{"vic", Role::kViewer},
                                         {"max", Role::kMember},
                                         {"ada", Role::kAdmin}}) {
            // AddUser makes up the password and hands it out through the map entry that
            // m_passwords[name] creates, which is how the tests later log in as these users.
            ASSERT_TRUE(m_accounts->AddUser(name, role, "test", kNow, m_passwords[name], error))
                << error;
        }
        console::ConsoleOptions consoleOptions;
        consoleOptions.token = kToken;
        // The console gets the store, not m_accounts. What a test changes through m_accounts
        // reaches the console by way of the store, which is what the "at once" tests rely on.
        m_console = std::make_unique<console::ConsoleHandler>(*m_store, consoleOptions);
    }

    http::HttpResponse Login(const std::string& name, const std::string& password,
                             const std::string& address = "127.0.0.1")
    {
        return m_console->Handle(LoginForm("name=" + name + "&password=" + password, address),
                                 kNow);
    }

    // Logs in through the console's own form and returns the session value from the JSON answer.
    // It uses EXPECT because ASSERT can't be used in a function that returns a value. After a
    // failed login the result is empty and the test goes on.
    std::string Session(const std::string& name)
    {
        const http::HttpResponse response = Login(name, m_passwords[name]);
        EXPECT_EQ(response.status, 200) << name << ": " << response.body;
        return Member(response, "session");
    }

    // Creates the token directly in the accounts, without the console. The secret comes back
    // through an out parameter, and the id is dropped, so a test that wants to revoke the token
    // calls CreateToken itself.
    std::string ApiToken(const std::string& name, const std::string& scope)
    {
        std::string secret;
        int64_t id = 0;
        std::string error;
        EXPECT_TRUE(m_accounts->CreateToken(name, scope, "test", kNow, secret, id, error)) << error;
        return secret;
    }

    // An empty header name sends the request without any login. No Origin is added even for a
    // POST, so changes sent this way rest on the session or Authorization header alone.
    int Status(const std::string& method, const std::string& path, const std::string& header,
               const std::string& value)
    {
        http::HttpRequest request = Request(method, path);
        if (!header.empty()) {
            request.headers.emplace_back(header, value);
        }
        return m_console->Handle(request, kNow).status;
    }

    // The rows come newest first, and the tests that index or compare them depend on that order.
    std::vector<store::AuditRow> Audit()
    {
        std::vector<store::AuditRow> rows;
        std::string error;
        EXPECT_TRUE(m_store->ListAudit(0, 100, rows, error)) << error;
        return rows;
    }

    // Members are destroyed in reverse order: the console and the accounts, which were built on
    // the store, go before it, and the directory holding its files goes last. Keep m_dir and
    // m_store at the top.
    TempDir m_dir;
    std::unique_ptr<store::Store> m_store;
    std::unique_ptr<accounts::Accounts> m_accounts;
    // Passwords by user name, as first issued. A reset doesn't update the entry, so it then serves
    // as the old password. Asking for a name that isn't there adds an empty one.
    std::map<std::string, std::string> m_passwords;
    std::unique_ptr<console::ConsoleHandler> m_console;
    std::string m_issue;
    std::string m_event;
};

// Sends 33 routes for each of 10 callers and works out the expected status from two roles, so a
// new route or caller needs only one line in its table. The requests share one store, so a route
// must give the same answer however often it has run before: resolve is followed by reopen, and
// the user routes change nobody who is a caller.
TEST_F(ConsoleRoles, EveryRouteAnswersEveryCallerByTheLeastRoleItNeeds)
{
    struct Route {
        std::string method;
        std::string path;
        Role least;
        int allowed;  // the answer to a caller with the role
    };
    const std::string issue = "/api/issues/" + m_issue;
    const std::string event = "/api/events/" + m_event;
    // The user changes act on tom, who calls nothing here; their answers
    // without a body are the refusals of a form left empty.
    std::string password;
    std::string error;
    ASSERT_TRUE(m_accounts->AddUser("tom", Role::kViewer, "test", kNow, password, error)) << error;
    const std::vector<Route> routes = {
        {"GET", "/api/issues", Role::kViewer, 200},
        {"GET", issue, Role::kViewer, 200},
        {"GET", issue + "/events", Role::kViewer, 200},
        {"GET", issue + "/counts", Role::kViewer, 200},
        {"POST", issue + "/resolve", Role::kMember, 200},
        {"POST", issue + "/reopen", Role::kMember, 200},
        // Without an action: the caller is let in, the form refused.
        {"POST", issue + "/triage", Role::kMember, 400},
        {"POST", "/api/triage", Role::kMember, 400},
        {"POST", issue + "/merge", Role::kMember, 400},
        {"POST", "/api/events/999999/split", Role::kMember, 404},
        {"GET", issue + "/history", Role::kViewer, 200},
        {"GET", "/api/versions", Role::kViewer, 200},
        {"GET", event, Role::kViewer, 200},
        // An error report has nothing to download.
        {"GET", event + "/download", Role::kViewer, 404},
        {"POST", event + "/download-ticket", Role::kViewer, 200},
        {"GET", "/api/hosts", Role::kViewer, 200},
        {"GET", "/api/hosts/host-1", Role::kViewer, 200},
        {"GET", "/api/counts", Role::kViewer, 200},
        {"GET", "/api/server", Role::kViewer, 200},
        {"GET", "/api/me", Role::kViewer, 200},
        {"GET", "/api/alerts", Role::kViewer, 200},
        {"GET", "/api/users", Role::kAdmin, 200},
        {"POST", "/api/users", Role::kAdmin, 400},
        {"POST", "/api/users/tom/role", Role::kAdmin, 400},
        {"POST", "/api/users/tom/reset", Role::kAdmin, 200},
        {"POST", "/api/users/nobody/remove", Role::kAdmin, 404},
        {"GET", "/api/users/tom/tokens", Role::kAdmin, 200},
        {"POST", "/api/users/tom/tokens", Role::kAdmin, 400},
        {"POST", "/api/users/tom/tokens/999/revoke", Role::kAdmin, 404},
        {"GET", "/api/users/tom/reset", Role::kAdmin, 405},
        {"GET", "/api/audit", Role::kAdmin, 200},
        // Not in the table: admins only, who learn it is not there.
        {"GET", "/api/nothing", Role::kAdmin, 404},
        {"POST", "/api/issues", Role::kAdmin, 405},
    };
    struct Caller {
        std::string name;
        std::string header;
        std::string value;
        Role role;
    };
    // A token's role here is the lower of its scope and its owner's role. The admin's triage token
    // counts as a member, since the scope limits it, while the viewer's triage token stays a
    // viewer, since the owner's role does. The two callers without a role are refused 33 times
    // each from the same address as the others, and must neither turn into 429 nor hold up those
    // after them.
    const std::vector<Caller> callers = {
        {"no login", "", "", Role::kNone},
        {"a wrong session", console::ConsoleAuth::kSessionHeader, std::string(64, 'a'),
         Role::kNone},
        {"viewer", console::ConsoleAuth::kSessionHeader, Session("vic"), Role::kViewer},
        {"member", console::ConsoleAuth::kSessionHeader, Session("max"), Role::kMember},
        {"admin", console::ConsoleAuth::kSessionHeader, Session("ada"), Role::kAdmin},
        {"console_token", "Authorization", "Bearer " + kToken, Role::kAdmin},
        {"admin's read token", "Authorization", "Bearer " + ApiToken("ada", "read"), Role::kViewer},
        {"admin's triage token", "Authorization", "Bearer " + ApiToken("ada", "triage"),
         Role::kMember},
        {"viewer's triage token", "Authorization", "Bearer " + ApiToken("vic", "triage"),
         Role::kViewer},
        {"member's triage token", "Authorization", "Bearer " + ApiToken("max", "triage"),
         Role::kMember},
    };
    for (const Caller& caller : callers) {
        for (const Route& route : routes) {
            // The order of the cases matters, and so does the order of the Role values, since
            // roles are compared with <. For GET /api/users, no login gives 401, a member gives
            // 403 because kMember is below kAdmin, and an admin gives 200. For /api/nothing the
            // same callers get 401, 403 and 404, so only an admin learns that the path is unknown.
            const int expected = caller.role == Role::kNone  ? 401
                                 : caller.role < route.least ? 403
                                                             : route.allowed;
            // EXPECT lets the loops go on after a mismatch, so one run lists each wrong pair of
            // caller and route by name.
            EXPECT_EQ(Status(route.method, route.path, caller.header, caller.value), expected)
                << caller.name << ": " << route.method << " " << route.path;
        }
    }
}

TEST_F(ConsoleRoles, AChangeIsAuditedUnderItsCallersName)
{
    const std::string session = Session("max");
    const std::string resolve = "/api/issues/" + m_issue + "/resolve";
    ASSERT_EQ(Status("POST", resolve, console::ConsoleAuth::kSessionHeader, session), 200);
    ASSERT_EQ(
        Status("POST", "/api/issues/" + m_issue + "/reopen", "Authorization", "Bearer " + kToken),
        200);
    const std::vector<store::AuditRow> rows = Audit();
    // At least two, not exactly two, because other actions may have left rows as well. It must be
    // an ASSERT, as the lines below index into the vector.
    ASSERT_GE(rows.size(), 2u);
    // The reopen was sent last, so it is row 0 and the resolve is row 1. Both happened at kNow, so
    // the order can't come from the time alone.
    EXPECT_EQ(rows[0].action, "reopen");
    EXPECT_EQ(rows[0].actor, "console_token");
    EXPECT_EQ(rows[1].action, "resolve");
    EXPECT_EQ(rows[1].actor, "max");
    EXPECT_EQ(rows[1].target, "i" + m_issue);
    EXPECT_EQ(rows[1].address, "127.0.0.1");
}

TEST_F(ConsoleRoles, WhoAmITellsTheUserAndRole)
{
    http::HttpRequest request = Request("GET", "/api/me");
    request.headers.emplace_back(console::ConsoleAuth::kSessionHeader, Session("max"));
    const http::HttpResponse response = m_console->Handle(request, kNow);
    EXPECT_EQ(Member(response, "user"), "max");
    EXPECT_EQ(Member(response, "role"), "member");
}

TEST_F(ConsoleRoles, WrongPasswordsAreRefusedAuditedByNameAndThrottled)
{
    EXPECT_EQ(Login("max", m_passwords["vic"]).status, 401) << "another user's password";
    EXPECT_EQ(Login("nobody", m_passwords["vic"]).status, 401);
    EXPECT_EQ(Login("max", "").status, 401);
    // %0A decodes to a line break, which makes this no valid user name. The right password doesn't
    // help, and the audit gets a fixed text instead of what was typed.
    EXPECT_EQ(Login("MAX%0A", m_passwords["max"]).status, 401);
    // Read before the guessing below, which would add more failed logins to the list.
    const std::vector<store::AuditRow> rows = Audit();
    std::vector<std::string> names;
    for (const store::AuditRow& row : rows) {
        if (row.action == "login failed") {
            names.push_back(row.target);
            EXPECT_EQ(row.address, "127.0.0.1");
        }
    }
    // Newest first, so the four attempts above appear in reverse: the malformed name, max with an
    // empty password, nobody, and max with another user's password.
    EXPECT_EQ(names, (std::vector<std::string>{"(not a user name)", "max", "nobody", "max"}));

    // The address's guesses are counted as wrong tokens are: then even the
    // right password waits.
    const std::string guesser = "10.9.8.7";
    int refused = 0;
    for (int i = 0; i < console::LoginThrottle::kFreeFailures; ++i) {
        refused += Login("max", "wrong", guesser).status == 401 ? 1 : 0;
    }
    EXPECT_EQ(refused, console::LoginThrottle::kFreeFailures);
    // One failure past the free ones is still answered as a wrong password. It is the attempt
    // after it that has to wait, and since the time stays at kNow the wait can't run out in
    // between.
    EXPECT_EQ(Login("max", "wrong", guesser).status, 401);
    EXPECT_EQ(Login("max", m_passwords["max"], guesser).status, 429);
    // This address has up to four failures from the start of the test, so kFreeFailures must not
    // fall below four, or this login would be held too.
    EXPECT_EQ(Login("max", m_passwords["max"]).status, 200) << "other addresses are not held";
}

TEST_F(ConsoleRoles, RemovingAUserOrResettingTheirPasswordEndsTheirSessionAtOnce)
{
    const std::string vic = Session("vic");
    const std::string max = Session("max");
    const std::string header = console::ConsoleAuth::kSessionHeader;
    // Both sessions are shown to work first, so that the 401 answers below can only come from the
    // removal and the reset.
    ASSERT_EQ(Status("GET", "/api/issues", header, vic), 200);
    ASSERT_EQ(Status("GET", "/api/issues", header, max), 200);
    std::string error;
    ASSERT_TRUE(m_accounts->RemoveUser("vic", "test", kNow, error)) << error;
    EXPECT_EQ(Status("GET", "/api/issues", header, vic), 401);
    std::string password;
    ASSERT_TRUE(m_accounts->ResetPassword("max", "test", kNow, password, error)) << error;
    EXPECT_EQ(Status("GET", "/api/issues", header, max), 401);
    EXPECT_EQ(Login("max", m_passwords["max"]).status, 401) << "the old password";
    EXPECT_EQ(Login("max", password).status, 200);
    EXPECT_EQ(Login("vic", m_passwords["vic"]).status, 401);
}

// The lifetime is counted from the login and its end is exclusive: one millisecond before it the
// session still works, at the exact end it doesn't. The use just before the end doesn't prolong
// it, or the second check would give 200.
TEST_F(ConsoleRoles, SessionsExpireAndEndAtLogout)
{
    const std::string session = Session("ada");
    const std::string header = console::ConsoleAuth::kSessionHeader;
    http::HttpRequest later = Request("GET", "/api/me");
    later.headers.emplace_back(header, session);
    EXPECT_EQ(m_console->Handle(later, kNow + console::ConsoleAuth::kSessionLifetimeMs - 1).status,
              200);
    EXPECT_EQ(m_console->Handle(later, kNow + console::ConsoleAuth::kSessionLifetimeMs).status,
              401);

    // A new login, again at kNow, because the first session has been used up by the expiry check.
    // Its 401 after the logout therefore has nothing to do with its age.
    const std::string other = Session("ada");
    http::HttpRequest logout = Request("POST", "/logout");
    logout.headers.emplace_back("Origin", kOrigin);
    logout.headers.emplace_back(header, other);
    EXPECT_EQ(m_console->Handle(logout, kNow).status, 303);
    EXPECT_EQ(Status("GET", "/api/me", header, other), 401);
}

TEST_F(ConsoleRoles, ARevokedTokenIsRefusedAtOnceAndARemovedUsersTokensWithThem)
{
    std::string secret;
    int64_t id = 0;
    std::string error;
    // CreateToken is called directly to get the id, which RevokeTokens needs to pick out one token
    // of the user.
    ASSERT_TRUE(m_accounts->CreateToken("max", "triage", "test", kNow, secret, id, error)) << error;
    const std::string other = ApiToken("max", "read");
    const std::string bearer = "Bearer " + secret;
    ASSERT_EQ(Status("GET", "/api/me", "Authorization", bearer), 200);
    int64_t revoked = 0;
    ASSERT_TRUE(m_accounts->RevokeTokens("max", id, "test", kNow, revoked, error)) << error;
    EXPECT_EQ(Status("GET", "/api/me", "Authorization", bearer), 401);
    // The second token shows that the revocation touched only the given id. It is also what
    // remains to be ended by the removal of its owner.
    EXPECT_EQ(Status("GET", "/api/me", "Authorization", "Bearer " + other), 200);
    ASSERT_TRUE(m_accounts->RemoveUser("max", "test", kNow, error)) << error;
    EXPECT_EQ(Status("GET", "/api/me", "Authorization", "Bearer " + other), 401);
}

// Uses a second handler over the same store, with default options and so without a console token.
// The users in the store are enough to close it to a request with no login, and the password form
// still lets them in.
TEST_F(ConsoleRoles, UsersAloneRequireALoginWithoutAConsoleToken)
{
    console::ConsoleHandler open(*m_store, console::ConsoleOptions());
    EXPECT_EQ(open.Handle(Request("GET", "/api/issues"), kNow).status, 401);
    http::HttpRequest byToken = LoginForm("token=" + kToken);
    EXPECT_EQ(open.Handle(byToken, kNow).status, 401) << "no console_token to match";
    http::HttpRequest byPassword = LoginForm("name=vic&password=" + m_passwords["vic"]);
    EXPECT_EQ(open.Handle(byPassword, kNow).status, 200);
}

// What `vexil-report user` does, an admin does in the console: each answer
// shows a new secret once, each change takes effect at once and is audited
// under the admin's name with no secret in it.
TEST_F(ConsoleRoles, AnAdminManagesUsersAndTokensInTheConsole)
{
    const std::string header = console::ConsoleAuth::kSessionHeader;
    const std::string ada = Session("ada");
    // Sends each change as a form with ada's session and an Origin, and returns the whole
    // response, because the tests need the new secrets from the body as well as the status.
    const auto post = [&](const std::string& path, const std::string& body) {
        http::HttpRequest request = Request("POST", path);
        request.headers.emplace_back(header, ada);
        request.headers.emplace_back("Origin", kOrigin);
        request.body = body;
        return m_console->Handle(request, kNow);
    };
    // Each password and token issued below is added here, for the search through the audit at the
    // end. A step that issues another secret should add it too.
    std::vector<std::string> secrets;

    http::HttpResponse added = post("/api/users", "name=eve&role=member");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(Member(added, "role"), "member");
    const std::string first = Member(added, "password");
    secrets.push_back(first);
    const http::HttpResponse loggedIn = Login("eve", first);
    ASSERT_EQ(loggedIn.status, 200);
    const std::string eve = Member(loggedIn, "session");
    EXPECT_EQ(Status("POST", "/api/issues/" + m_issue + "/resolve", header, eve), 200);

    // Refusals in the operation's own words.
    EXPECT_EQ(post("/api/users", "name=eve&role=viewer").status, 400) << "taken";
    EXPECT_EQ(post("/api/users", "name=Eve%0A&role=viewer").status, 400) << "not a name";
    EXPECT_EQ(post("/api/users", "name=zed&role=owner").status, 400) << "not a role";
    EXPECT_EQ(post("/api/users/nobody/role", "role=viewer").status, 404);
    EXPECT_EQ(post("/api/users/ada/role", "role=viewer").status, 403) << "oneself";
    EXPECT_EQ(post("/api/users/ada/remove", "").status, 403) << "oneself";

    // A new role holds for the session already open.
    ASSERT_EQ(post("/api/users/eve/role", "role=viewer").status, 200);
    // The session was opened while eve was a member, and the same session could resolve the issue
    // above. The 403 shows that the role is looked up for each request and not fixed at login.
    EXPECT_EQ(Status("POST", "/api/issues/" + m_issue + "/reopen", header, eve), 403);

    http::HttpResponse token = post("/api/users/eve/tokens", "scope=read");
    ASSERT_EQ(token.status, 200) << token.body;
    const std::string secret = Member(token, "token");
    secrets.push_back(secret);
    EXPECT_EQ(Status("GET", "/api/me", "Authorization", "Bearer " + secret), 200);
    EXPECT_EQ(post("/api/users/eve/tokens", "scope=admin").status, 400);
    http::HttpRequest list = Request("GET", "/api/users/eve/tokens");
    list.headers.emplace_back(header, ada);
    const http::HttpResponse listed = m_console->Handle(list, kNow);
    EXPECT_EQ(listed.status, 200);
    // Searches for the secret without its first four characters, so a listing that leaves off the
    // beginning but shows the rest is caught as well. substr throws if the secret has fewer than
    // four characters, for example when Member found no token.
    EXPECT_EQ(listed.body.find(secret.substr(4)), std::string::npos) << listed.body;
    rapidjson::Document tokens;
    tokens.Parse(listed.body.c_str());
    // Each part of the condition protects the next, and the whole protects the lines below:
    // rapidjson asserts on a missing member or an index out of range instead of returning an
    // error.
    ASSERT_TRUE(tokens.IsObject() && tokens["tokens"].IsArray() && tokens["tokens"].Size() == 1)
        << listed.body;
    // The id is a number in the JSON, so it is read here and not with Member, and turned into text
    // for the path.
    const std::string id = std::to_string(tokens["tokens"][0]["id"].GetInt64());
    EXPECT_EQ(post("/api/users/eve/tokens/" + id + "/revoke", "").status, 200);
    EXPECT_EQ(Status("GET", "/api/me", "Authorization", "Bearer " + secret), 401);
    EXPECT_EQ(post("/api/users/eve/tokens/" + id + "/revoke", "").status, 404) << "gone already";

    // A reset ends the session and the old password; the new one works.
    http::HttpResponse reset = post("/api/users/eve/reset", "");
    ASSERT_EQ(reset.status, 200) << reset.body;
    const std::string second = Member(reset, "password");
    secrets.push_back(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(Status("GET", "/api/me", header, eve), 401);
    EXPECT_EQ(Login("eve", first).status, 401);
    EXPECT_EQ(Login("eve", second).status, 200);

    ASSERT_EQ(post("/api/users/eve/remove", "").status, 200);
    EXPECT_EQ(Login("eve", second).status, 401);
    EXPECT_EQ(post("/api/users/eve/remove", "").status, 404);

    std::vector<std::string> changes;
    // The whole audit is walked, but only ada's rows go into the list of changes. Those made
    // during SetUp were done as "test" and are left out.
    for (const store::AuditRow& row : Audit()) {
        if (row.actor == "ada") {
            EXPECT_EQ(row.address, "127.0.0.1") << row.action;
            // Inserting at the front turns the newest-first rows into the order in which things
            // were done. The target is cut at its first space to leave the user's name; without a
            // space, find gives npos and substr keeps it whole.
            changes.insert(changes.begin(),
                           row.action + " " + row.target.substr(0, row.target.find(' ')));
        }
        // Checks the rows of other actors too. An empty string is found in any text, so a secret
        // that Member failed to read would make this fail and not pass unnoticed.
        for (const std::string& text : secrets) {
            EXPECT_EQ((row.actor + row.action + row.target).find(text), std::string::npos);
        }
    }
    // An exact list, so it also shows that the nine refused requests above, such as the taken name
    // or the second revoke, left no row under ada's name.
    EXPECT_EQ(changes,
              (std::vector<std::string>{"user add eve", "user role eve", "token create eve",
                                        "token revoke eve", "user reset eve", "user remove eve"}));
}

}  // namespace

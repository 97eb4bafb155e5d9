/*
 * Manages the console's users and API tokens in the store from the command line. RunUser parses
 * the arguments, checks the action, the number of words and the options it needs, and only then
 * opens the store, so that a mistyped command creates nothing. It then builds one Accounts object
 * on that store and passes it to the function for the action, which prints the outcome and returns
 * the exit code. Changes go through Accounts with the actor and the time; the listing also reads
 * the tokens straight from the store.
 */
#include <time.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Accounts.h"
#include "CommandTable.h"
#include "Commands.h"
#include "StoreArguments.h"
#include "StoreLocation.h"

namespace cli {

// vexil-report user add | list | remove | reset | token | revoke-token: the
// console's users and their API tokens, kept in the store. A password or a
// token is printed once, here, and kept only as a hash.
namespace {

constexpr const char* kVerb = "user";
// Who the audit log names for a change made here.
constexpr const char* kActor = "command line";

// For a mistake in the command itself: it prints the usage line too, where Failed prints the error
// alone and returns another exit code.
int Usage(const std::string& error)
{
    std::fprintf(stderr, "vexil-report user: %s\n", error.c_str());
    PrintUsageLine(kVerb, stderr);
    return kExitUsage;
}

int Failed(const std::string& error)
{
    std::fprintf(stderr, "vexil-report user: %s\n", error.c_str());
    return kExitFailed;
}

// Gives the first value under that name. An option left out and one given empty both come back
// empty, and RunUser refuses both where the option is required.
std::string Filter(const StoreArguments& arguments, const std::string& name)
{
    for (const auto& filter : arguments.filters) {
        if (filter.first == name) {
            return filter.second;
        }
    }
    return {};
}

// The store the arguments name; a new SQLite store only for `add`, so that
// the first admin may come before the first serve.
std::unique_ptr<store::Store> OpenAccountStore(const StoreArguments& arguments, bool create,
                                               std::string& error)
{
    // A store given by URL must exist even for add; only the local location may be created.
    if (!create || !arguments.storeUrl.empty()) {
        return OpenExistingStore(arguments, error);
    }
    store::StoreOptions options;
    options.location = arguments.out;
    options.blobDirectory = arguments.blobs;
    return store::OpenStore(options, error);
}

// The time is cut to whole minutes and shown in UTC, so the listing does not depend on the
// machine's time zone: 90061000 ms is "1970-01-02 01:01". With a four-digit year that is 16
// characters, which fits the 17-wide column in List.
std::string Day(int64_t ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts = {};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

// Asks the store for the tokens of each user in turn and shows them as number and scope, such as
// "3 read, 5 triage", or "-" for none. The numbers are what revoke-token takes as --id. Rows are
// printed as they are read, so a failure part way leaves the earlier ones on the output.
int List(accounts::Accounts& accounts, store::Store& store)
{
    std::vector<store::UserRow> users;
    std::string error;
    if (!accounts.ListUsers(users, error)) {
        return Failed(error);
    }
    std::printf("%-24s %-7s %-17s %s\n", "NAME", "ROLE", "CREATED", "TOKENS");
    for (const store::UserRow& user : users) {
        std::vector<store::TokenRow> tokens;
        if (!store.ListTokens(user.name, tokens, error)) {
            return Failed(error);
        }
        std::string ids;
        for (const store::TokenRow& token : tokens) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(token.id) + " " + token.scope;
        }
        std::printf("%-24s %-7s %-17s %s\n", user.name.c_str(), user.role.c_str(),
                    Day(user.createdMs).c_str(), ids.empty() ? "-" : ids.c_str());
    }
    return kExitOk;
}

// Accounts makes up the password and hands it back through the out parameter, so the operator
// never chooses or types one. It is printed only after AddUser has succeeded.
int Add(accounts::Accounts& accounts, const std::string& name, const std::string& roleName)
{
    accounts::Role role = accounts::Role::kNone;
    if (!accounts::ParseRole(roleName, role)) {
        return Usage("--role is admin, member or viewer");
    }
    std::string password;
    std::string error;
    if (!accounts.AddUser(name, role, kActor, QueryTimeMs(), password, error)) {
        return Failed(error);
    }
    std::printf("user %s added as %s; their password, shown this once:\n%s\n", name.c_str(),
                roleName.c_str(), password.c_str());
    return kExitOk;
}

int SetRole(accounts::Accounts& accounts, const std::string& name, const std::string& roleName)
{
    // The role is parsed before Accounts is asked, so an unknown role name is a usage error and
    // the user's present role stays.
    accounts::Role role = accounts::Role::kNone;
    if (!accounts::ParseRole(roleName, role)) {
        return Usage("--role is admin, member or viewer");
    }
    std::string error;
    if (!accounts.SetRole(name, role, kActor, QueryTimeMs(), error)) {
        return Failed(error);
    }
    std::printf("user %s is now %s\n", name.c_str(), roleName.c_str());
    return kExitOk;
}

int Reset(accounts::Accounts& accounts, const std::string& name)
{
    std::string password;
    std::string error;
    if (!accounts.ResetPassword(name, kActor, QueryTimeMs(), password, error)) {
        return Failed(error);
    }
    std::printf("the new password of %s, shown this once (their sessions end):\n%s\n", name.c_str(),
                password.c_str());
    return kExitOk;
}

// The scope's text is passed on unparsed, so a bad one is refused by CreateToken and reported
// through Failed, not as a usage error.
int Token(accounts::Accounts& accounts, const std::string& name, const std::string& scope)
{
    std::string secret;
    int64_t id = 0;
    std::string error;
    if (!accounts.CreateToken(name, scope, kActor, QueryTimeMs(), secret, id, error)) {
        return Failed(error);
    }
    std::printf("token %lld of %s, scope %s, shown this once:\n%s\n", static_cast<long long>(id),
                name.c_str(), scope.c_str(), secret.c_str());
    return kExitOk;
}

int RevokeToken(accounts::Accounts& accounts, const std::string& name, const std::string& idText)
{
    // Zero stands for no --id. RevokeTokens gets it as it is and reports through revoked how many
    // tokens it took away.
    int64_t id = 0;
    if (!idText.empty()) {
        // Eighteen digits always fit into int64_t, whose largest value has nineteen, so stoll
        // cannot throw below. A sign or a space is refused as well: "-1" is not a token's number.
        if (idText.size() > 18 || idText.find_first_not_of("0123456789") != std::string::npos) {
            return Usage("--id takes a token's number");
        }
        id = std::stoll(idText);
    }
    int64_t revoked = 0;
    std::string error;
    if (!accounts.RevokeTokens(name, id, kActor, QueryTimeMs(), revoked, error)) {
        return Failed(error);
    }
    std::printf("%lld token(s) of %s revoked\n", static_cast<long long>(revoked), name.c_str());
    return kExitOk;
}

}  // namespace

int RunUser(const std::vector<std::string>& args)
{
    StoreArguments arguments;
    std::string error;
    if (!ParseStoreArguments(args, {"role", "scope", "id"}, arguments, error)) {
        return Usage(error);
    }
    const std::vector<std::string>& words = arguments.words;
    if (words.empty()) {
        return Usage("which: add, list, role, remove, reset, token or revoke-token");
    }
    const std::string& action = words[0];
    const bool isList = action == "list";
    // The count is checked before the action's name, so an unknown action without a user name is
    // told that it takes one; "foo ann" gets as far as the check of known actions.
    if (words.size() != (isList ? 1u : 2u)) {
        return Usage(isList ? "list takes no name" : action + " takes one user name");
    }
    const std::string name = isList ? std::string() : words[1];
    // The required options are checked here, so Add, SetRole and Token are never called with an
    // empty role or scope.
    if ((action == "add" || action == "role") && Filter(arguments, "role").empty()) {
        return Usage(action + " needs --role admin|member|viewer");
    }
    if (action == "token" && Filter(arguments, "scope").empty()) {
        return Usage("token needs --scope read|triage");
    }
    // This list must match the dispatch below, where remove is whatever no branch has taken. An
    // action added here without its own branch would remove the user it names.
    const bool known = isList || action == "add" || action == "role" || action == "remove" ||
                       action == "reset" || action == "token" || action == "revoke-token";
    if (!known) {
        return Usage("no action \"" + action + "\"");
    }
    // Only add may create the store; the other actions on a wrong path fail instead of leaving an
    // empty store there.
    std::unique_ptr<store::Store> store = OpenAccountStore(arguments, action == "add", error);
    if (store == nullptr) {
        return Failed(error);
    }
    // Declared after the store, so it is destroyed before the store it was built on.
    accounts::Accounts accounts(*store);
    if (isList) {
        return List(accounts, *store);
    }
    if (action == "add") {
        return Add(accounts, name, Filter(arguments, "role"));
    }
    if (action == "role") {
        return SetRole(accounts, name, Filter(arguments, "role"));
    }
    if (action == "reset") {
        return Reset(accounts, name);
    }
    if (action == "token") {
        return Token(accounts, name, Filter(arguments, "scope"));
    }
    if (action == "revoke-token") {
        return RevokeToken(accounts, name, Filter(arguments, "id"));
    }
    // Only "remove" gets this far: the check of known actions let nothing else through, and the
    // branches above have returned.
    if (!accounts.RemoveUser(name, kActor, QueryTimeMs(), error)) {
        return Failed(error);
    }
    std::printf("user %s removed, with their tokens and sessions\n", name.c_str());
    return kExitOk;
}

}  // namespace cli

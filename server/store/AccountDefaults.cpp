/*
 * Default bodies for the Store operations that a backend may leave without support of its own. The
 * account, token and audit calls set their result to nothing found or nothing changed and then
 * fail through NoAccounts with one shared message. Host paging differs: PageHostsBy hands the
 * plain listing on to PageHosts and refuses only what needs a search or another order.
 */
#include "Store.h"

// A store that keeps no accounts refuses every account operation, so that a
// console over it admits only its console_token.
namespace store {

namespace {

// Returns false in every case, so that a caller can set its outputs and return this call's result
// directly.
bool NoAccounts(std::string& error)
{
    error = "this store keeps no users";
    return false;
}

}  // namespace

bool Store::AddUser(const UserRow&, bool& added, std::string& error)
{
    // Outputs are reset before the refusal, so a caller's old value is not taken for an answer.
    added = false;
    return NoAccounts(error);
}

bool Store::GetUser(const std::string&, UserRow&, bool& found, std::string& error)
{
    found = false;
    return NoAccounts(error);
}

bool Store::ListUsers(std::vector<UserRow>& users, std::string& error)
{
    users.clear();
    return NoAccounts(error);
}

bool Store::SetUserPassword(const std::string&, const std::string&, bool& found, std::string& error)
{
    found = false;
    return NoAccounts(error);
}

const char* const kHostSorts[4] = {"last_seen", "first_seen", "host", "ip"};

bool Store::PageHostsBy(const HostListFilter& filter, const PageRange& range, HostPage& page,
                        std::string& error)
{
    // Only an empty text with "last_seen" descending passes, the one request treated as equal to
    // PageHosts. Sorting by "host", or by "last_seen" ascending, fails instead of returning rows
    // in an order not asked for.
    if (!filter.text.empty() || filter.sort != "last_seen" || filter.ascending) {
        error = "this store cannot search or sort its hosts";
        return false;
    }
    return PageHosts(range, page, error);
}

bool Store::SetUserRole(const std::string&, const std::string&, bool& found, std::string& error)
{
    found = false;
    return NoAccounts(error);
}

bool Store::RemoveUser(const std::string&, bool& removed, std::string& error)
{
    removed = false;
    return NoAccounts(error);
}

bool Store::AddToken(TokenRow&, std::string& error)
{
    return NoAccounts(error);
}

bool Store::FindToken(const std::string&, TokenRow&, bool& found, std::string& error)
{
    found = false;
    return NoAccounts(error);
}

bool Store::ListTokens(const std::string&, std::vector<TokenRow>& tokens, std::string& error)
{
    // The caller's vector may hold earlier rows; they must not remain beside a failure.
    tokens.clear();
    return NoAccounts(error);
}

bool Store::RevokeTokens(const std::string&, int64_t, int64_t& revoked, std::string& error)
{
    revoked = 0;
    return NoAccounts(error);
}

bool Store::AddAudit(const AuditRow&, std::string& error)
{
    return NoAccounts(error);
}

bool Store::ListAudit(int64_t, int, std::vector<AuditRow>& rows, std::string& error)
{
    rows.clear();
    return NoAccounts(error);
}

bool Store::PruneAudit(int64_t, int64_t& removed, std::string& error)
{
    removed = 0;
    return NoAccounts(error);
}

}  // namespace store

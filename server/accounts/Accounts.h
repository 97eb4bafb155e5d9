#pragma once

// The console's users and API tokens over the store, each change audited.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Role.h"
#include "Store.h"

namespace accounts {

// Who a request comes from. user is empty for the deprecated console_token
// and for a console without authentication.
struct Identity {
    std::string user;
    Role role = Role::kNone;
    // The hash the session's login checked: a reset password ends the session.
    std::string passwordHash;
};

// The operations of `vexil-report user` and the console's logins. Every
// change and every refused password goes to the audit log; a secret is
// handed out once, here, and kept only as a hash.
class Accounts {
public:
    // A new password's and API token's random bytes.
    static constexpr size_t kPasswordBytes = 16;
    static constexpr size_t kTokenBytes = 32;
    static constexpr const char* kTokenPrefix = "vxt_";

    // address: where the changes come from, for the audit log (a console
    // request's peer; none for the command line).
    explicit Accounts(store::Store& store, std::string address = {})
        : m_store(store), m_address(std::move(address))
    {
    }

    // actor: who asks (a user's name, or "command line"). password: the new
    // one-time password.
    bool AddUser(const std::string& name, Role role, const std::string& actor, int64_t nowMs,
                 std::string& password, std::string& error);
    bool ResetPassword(const std::string& name, const std::string& actor, int64_t nowMs,
                       std::string& password, std::string& error);
    // Their sessions keep on with the new role.
    bool SetRole(const std::string& name, Role role, const std::string& actor, int64_t nowMs,
                 std::string& error);
    bool RemoveUser(const std::string& name, const std::string& actor, int64_t nowMs,
                    std::string& error);
    bool ListUsers(std::vector<store::UserRow>& users, std::string& error);

    // scope: "read" or "triage". secret: the token, shown once.
    bool CreateToken(const std::string& name, const std::string& scope, const std::string& actor,
                     int64_t nowMs, std::string& secret, int64_t& id, std::string& error);
    // id 0: every token of the user's.
    bool RevokeTokens(const std::string& name, int64_t id, const std::string& actor, int64_t nowMs,
                      int64_t& revoked, std::string& error);

    // A password login; a refused one is audited with the name typed and
    // the address. An unknown name costs a hash as a known one does, so
    // that the time does not tell which names exist. error: the store's
    // failure alone (a wrong password leaves it empty).
    bool Login(const std::string& name, const std::string& password, const std::string& address,
               int64_t nowMs, Identity& identity, std::string& error);
    // An API token's identity: the lesser of its scope and its user's role.
    bool IdentifyToken(const std::string& secret, Identity& identity, std::string& error);
    // A session's identity now: false when its user is gone or their
    // password was reset since; the role as it is now.
    bool Refresh(Identity& identity, std::string& error);

    bool Audit(const std::string& actor, const std::string& action, const std::string& target,
               const std::string& address, int64_t nowMs, std::string& error);

private:
    store::Store& m_store;
    std::string m_address;
};

// Whether the store names any user; a store that keeps none, or does not
// answer, has none.
bool StoreHasUsers(store::Store& store);

}  // namespace accounts

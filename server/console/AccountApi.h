#pragma once

// The console's API about who is who: the caller, the users, the audit log.

#include <cstdint>
#include <string>

#include "Accounts.h"
#include "ConsoleHttp.h"
#include "Store.h"

namespace console {

//   GET  /api/me                          who the caller is and their role
//   GET  /api/users                       every user and role (no secret)
//   POST /api/users  name=&role=          a new user; their password, shown once
//   POST /api/users/NAME/role  role=      another role (not one's own)
//   POST /api/users/NAME/reset            a new password, shown once; sessions end
//   POST /api/users/NAME/remove           with their tokens and sessions (not oneself)
//   GET  /api/users/NAME/tokens           their tokens' numbers and scopes
//   POST /api/users/NAME/tokens  scope=   a new token, shown once
//   POST /api/users/NAME/tokens/N/revoke
//   GET  /api/audit?before=&limit=        the audit log, newest first
// The operations of `vexil-report user`, each audited under actor. The
// caller has checked the role the route needs and a change's origin.
class AccountApi {
public:
    explicit AccountApi(store::Store& store) : m_store(store) {}

    // False when the path is none of these.
    bool Handles(const std::string& path) const;
    http::HttpResponse Handle(const http::HttpRequest& request, const accounts::Identity& who,
                              const std::string& actor, int64_t nowMs);

private:
    http::HttpResponse Users();
    http::HttpResponse AddUser(const http::HttpRequest& request, const std::string& actor,
                               int64_t nowMs);
    http::HttpResponse OneUser(const http::HttpRequest& request, const accounts::Identity& who,
                               const std::string& actor, int64_t nowMs);
    http::HttpResponse Audit(const http::HttpRequest& request);

    store::Store& m_store;
};

}  // namespace console

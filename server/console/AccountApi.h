#pragma once

// The console's API about who is who: the caller, the users, the audit log.

#include <string>

#include "Accounts.h"
#include "ConsoleHttp.h"
#include "Store.h"

namespace console {

//   GET /api/me                      who the caller is and their role
//   GET /api/users                   every user and role (no secret)
//   GET /api/audit?before=&limit=    the audit log, newest first
// The caller has checked the role the route needs.
class AccountApi {
public:
    explicit AccountApi(store::Store& store) : m_store(store) {}

    // False when the path is none of these.
    bool Handles(const std::string& path) const;
    http::HttpResponse Handle(const http::HttpRequest& request, const accounts::Identity& who);

private:
    http::HttpResponse Audit(const http::HttpRequest& request);

    store::Store& m_store;
};

}  // namespace console

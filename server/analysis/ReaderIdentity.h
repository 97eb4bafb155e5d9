#pragma once

#include <sys/types.h>

#include <string>

namespace analysis {

// The user a sandboxed core reader runs as: never the server's own when that
// is root.
struct ReaderIdentity {
    bool change = false;  // false: the server's own user (which is not root)
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;  // for the operator's line
};

// user: the dedicated system user the operator configured, or empty for
// nobody when the server runs as root and the server's own user otherwise.
// False with why when the user is unknown or is root.
bool ResolveReaderIdentity(const std::string& user, ReaderIdentity& identity, std::string& why);

}  // namespace analysis

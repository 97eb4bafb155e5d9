/*
 * Turns a configured user name into the uid and gid to switch to, or into no change. A server that
 * is not root can only keep its own user; root falls back to "nobody" and never gets uid 0 back.
 */
#include "ReaderIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace analysis {

bool ResolveReaderIdentity(const std::string& user, ReaderIdentity& identity, std::string& why)
{
    identity = ReaderIdentity();
    if (user.empty() && ::geteuid() != 0) {
        return true;
    }
    const std::string name = user.empty() ? "nobody" : user;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
    // tested.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        why = "no user " + name + " to run the core reader as";
        return false;
    }
    if (found->pw_uid == 0) {
        why = "the core reader never runs as root (" + name + ")";
        return false;
    }
    if (::geteuid() != 0) {
        if (found->pw_uid != ::geteuid()) {
            why = "only a server running as root can run the core reader as " + name;
            return false;
        }
        return true;  // the server's own user already
    }
    identity.change = true;
    identity.uid = found->pw_uid;
    identity.gid = found->pw_gid;
    identity.name = name;
    return true;
}

}  // namespace analysis

/*
 * Checks which user the core reader is to run as for a configured name, and the exact message when
 * a name is refused.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "ReaderIdentity.h"

namespace {

using namespace analysis;

TEST(ReaderIdentityTest, TheReaderIsNeverRootAndNamedUsersMustExist)
{
    // The expectations depend on who runs the tests: as root, an empty name and nobody both lead
    // to a change of user; otherwise the empty name changes nothing and nobody is refused.
    const bool root = ::geteuid() == 0;
    const struct {
        std::string user;
        bool ok;
        bool change;
        std::string why;
    } cases[] = {
        {"", true, root, ""},
        {"root", false, false, "the core reader never runs as root (root)"},
        {"no-such-user-for-the-reader", false, false,
         "no user no-such-user-for-the-reader to run the core reader as"},
        {"nobody", root, root,
         root ? "" : "only a server running as root can run the core reader as nobody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        ReaderIdentity identity;
        std::string why;
        EXPECT_EQ(ResolveReaderIdentity(c.user, identity, why), c.ok);
        EXPECT_EQ(identity.change, c.change);
        EXPECT_EQ(why, c.why);
        // Covers the empty name under root as well, where the resolver itself has to pick an
        // account that exists and is not root.
        if (identity.change) {
            EXPECT_NE(identity.uid, 0u);
            EXPECT_EQ(identity.uid, ::getpwnam(identity.name.c_str())->pw_uid);
        }
    }
}

}  // namespace

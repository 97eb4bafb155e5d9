// Passwords, names, roles and scopes of the console's accounts.
#include <gtest/gtest.h>

#include "Accounts.h"
#include "PasswordHash.h"
#include "Role.h"
#include "Secrets.h"
#include "UserNames.h"

namespace {

using accounts::Role;

TEST(PasswordHash, IsArgon2idWithItsOwnSaltAndChecksOnlyTheSamePassword)
{
    const std::string first = accounts::HashPassword("correct horse");
    const std::string second = accounts::HashPassword("correct horse");
    // rfind with position 0 can match only at the start, so this pins the variant, version and
    // cost parameters as the prefix of the encoded hash.
    ASSERT_EQ(first.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << first;
    EXPECT_NE(first, second) << "a salt of its own each time";
    EXPECT_EQ(first.find("correct horse"), std::string::npos);
    EXPECT_TRUE(accounts::CheckPassword("correct horse", first));
    EXPECT_TRUE(accounts::CheckPassword("correct horse", second));
    EXPECT_FALSE(accounts::CheckPassword("correct horsE", first));
    EXPECT_FALSE(accounts::CheckPassword("", first));
    // The explicit length keeps the embedded NUL: 13 characters, the NUL and the x make 15.
    // Without it the string would end at the NUL and equal the right password, so this catches a
    // check that stops at a NUL.
    EXPECT_FALSE(accounts::CheckPassword(std::string("correct horse\0x", 15), first));
}

TEST(PasswordHash, RefusesWhatIsNoArgon2idHashAndOverlongPasswords)
{
    const std::string argon2i = "$argon2i$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA";
    // The entry "plain" equals the password being tried, so a fallback to comparing plain text
    // would show up here. The argon2i entry has the same cost parameters as a real hash and
    // differs in its variant.
    for (const std::string& encoded :
         {std::string(), std::string("plain"), argon2i, std::string("$argon2id$v=19$broken")}) {
        EXPECT_FALSE(accounts::CheckPassword("plain", encoded)) << encoded;
    }
    // An empty result is how HashPassword reports refusal. The limit is inclusive: 1024 bytes are
    // hashed, 1025 are not.
    EXPECT_TRUE(accounts::HashPassword(std::string(1025, 'x')).empty());
    EXPECT_FALSE(accounts::HashPassword(std::string(1024, 'x')).empty());
}

TEST(Secrets, AreFreshHexAndDigestsAreSha256)
{
    // The argument counts random bytes, and each becomes two hex digits, so 32 gives 64
    // characters.
    const std::string secret = accounts::NewSecret(32);
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(secret, accounts::NewSecret(32));
    EXPECT_EQ(accounts::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UserNames, AreShortLowercaseAndSafeToShow)
{
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"ann", true},
        {"a", true},
        {"ann.lee_2-x", true},
        {"9lives", true},
        {std::string(64, 'a'), true},
        {"", false},
        {std::string(65, 'a'), false},
        {"Ann", false},
        {".ann", false},
        {"-ann", false},
        {"ann lee", false},
        {"ann\n", false},
        {"ann/..", false},
        {"\xc3\xa4nn", false},
        {"ann%", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accounts::IsValidUserName(c.name), c.valid) << c.name;
        // A valid name must come back unchanged and an invalid one must come back altered. For the
        // empty name that means AuditName has to return something non-empty.
        EXPECT_EQ(accounts::AuditName(c.name) == c.name, c.valid) << c.name;
    }
}

TEST(Roles, ParseByNameAndScopesActAsRoles)
{
    for (const Role role : {Role::kViewer, Role::kMember, Role::kAdmin}) {
        // Starting from kNone, which is not among the roles tried, exposes a ParseRole that
        // returns true without setting its output.
        Role parsed = Role::kNone;
        EXPECT_TRUE(accounts::ParseRole(accounts::RoleName(role), parsed));
        EXPECT_EQ(parsed, role);
    }
    Role role = Role::kNone;
    // "none" is refused although Role::kNone exists, and "Admin" shows that matching is
    // case-sensitive.
    for (const char* name : {"none", "", "Admin", "root"}) {
        EXPECT_FALSE(accounts::ParseRole(name, role)) << name;
    }
    ASSERT_TRUE(accounts::ScopeRole("read", role));
    EXPECT_EQ(role, Role::kViewer);
    ASSERT_TRUE(accounts::ScopeRole("triage", role));
    EXPECT_EQ(role, Role::kMember);
    // No scope called "admin" exists, so a scope name cannot yield kAdmin this way even though a
    // role can.
    EXPECT_FALSE(accounts::ScopeRole("admin", role));
    EXPECT_FALSE(accounts::ScopeRole("", role));
    // The enumerators must keep this ascending order for comparisons with < to rank roles by
    // privilege.
    EXPECT_LT(Role::kNone, Role::kViewer);
    EXPECT_LT(Role::kViewer, Role::kMember);
    EXPECT_LT(Role::kMember, Role::kAdmin);
}

}  // namespace

// The console's users, API tokens and audit log as every backend keeps them.
#include <gtest/gtest.h>

#include "StoreBackends.h"
#include "TempDir.h"

namespace {

constexpr int64_t kBase = 1797724800000;  // 2026-12-20T00:00:00Z

// Each test runs once per backend on a store opened in SetUp. The helpers check that the call
// itself worked and return its answer, so a test can tell a failed call from a plain no.
class AccountStore : public ::testing::TestWithParam<StoreBackend> {
protected:
    void SetUp() override
    {
        std::string reason;
        m_options = GetParam().fresh(m_dir.path(), reason);
        // An empty location means the backend cannot be used here and reason says why; the skip
        // ends SetUp, and the test body does not run.
        if (m_options.location.empty()) {
            GTEST_SKIP() << GetParam().name << ": " << reason;
        }
        std::string error;
        m_store = store::OpenStore(m_options, error);
        ASSERT_NE(m_store, nullptr) << error;
    }

    bool Add(const std::string& name, const std::string& role)
    {
        bool added = false;
        std::string error;
        EXPECT_TRUE(
            m_store->AddUser({name, role, "$argon2id$hash-of-" + name, kBase}, added, error))
            << error;
        return added;
    }

    // AddToken writes the new row's id into token, so the returned copy carries the id that
    // RevokeTokens needs.
    store::TokenRow Token(const std::string& user, const std::string& digest)
    {
        store::TokenRow token{0, user, "read", digest, kBase};
        std::string error;
        EXPECT_TRUE(m_store->AddToken(token, error)) << error;
        return token;
    }

    bool Found(const std::string& digest)
    {
        store::TokenRow token;
        bool found = false;
        std::string error;
        EXPECT_TRUE(m_store->FindToken(digest, token, found, error)) << error;
        return found;
    }

    // Declared first and so destroyed last: the store goes before the directory it may keep its
    // files in.
    TempDir m_dir;
    store::StoreOptions m_options;
    std::unique_ptr<store::Store> m_store;
};

TEST_P(AccountStore, UsersAreAddedOnceReadListedAndChanged)
{
    // zoe goes in before ann, so the list below, ann then zoe, shows sorting by name and not the
    // order of entry.
    EXPECT_TRUE(Add("zoe", "viewer"));
    EXPECT_TRUE(Add("ann", "admin"));
    EXPECT_FALSE(Add("ann", "viewer")) << "a second ann";

    store::UserRow user;
    bool found = false;
    std::string error;
    ASSERT_TRUE(m_store->GetUser("ann", user, found, error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(user.role, "admin") << "the first ann stays";
    EXPECT_EQ(user.passwordHash, "$argon2id$hash-of-ann");
    EXPECT_EQ(user.createdMs, kBase);
    ASSERT_TRUE(m_store->GetUser("Ann", user, found, error)) << error;
    EXPECT_FALSE(found) << "names are exact";

    std::vector<store::UserRow> users;
    ASSERT_TRUE(m_store->ListUsers(users, error)) << error;
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, "ann");
    EXPECT_EQ(users[1].name, "zoe");

    // found is false from the lookup of Ann, so the true below must come from this call. The last
    // call checks the reverse, with found still true from reading zoe.
    ASSERT_TRUE(m_store->SetUserPassword("zoe", "$argon2id$new", found, error)) << error;
    EXPECT_TRUE(found);
    ASSERT_TRUE(m_store->GetUser("zoe", user, found, error)) << error;
    EXPECT_EQ(user.passwordHash, "$argon2id$new");
    ASSERT_TRUE(m_store->SetUserPassword("nobody", "$argon2id$new", found, error)) << error;
    EXPECT_FALSE(found);
}

TEST_P(AccountStore, RemovingAUserTakesTheirTokensOnly)
{
    Add("ann", "admin");
    Add("bob", "member");
    Token("ann", "digest-ann");
    Token("bob", "digest-bob");

    bool removed = false;
    std::string error;
    ASSERT_TRUE(m_store->RemoveUser("ann", removed, error)) << error;
    EXPECT_TRUE(removed);
    EXPECT_FALSE(Found("digest-ann"));
    EXPECT_TRUE(Found("digest-bob"));
    // A missing user is not an error: the call succeeds and sets removed back from true to false.
    ASSERT_TRUE(m_store->RemoveUser("ann", removed, error)) << error;
    EXPECT_FALSE(removed) << "gone already";
}

TEST_P(AccountStore, TokensAreFoundByDigestAndRevokedOneOrAll)
{
    Add("ann", "admin");
    Add("bob", "member");
    const store::TokenRow first = Token("ann", "d1");
    const store::TokenRow second = Token("ann", "d2");
    const store::TokenRow bobs = Token("bob", "d3");
    // Ids must be above 0 because RevokeTokens reads 0 as all tokens of the user.
    EXPECT_GT(first.id, 0);
    EXPECT_NE(first.id, second.id);

    store::TokenRow token;
    bool found = false;
    std::string error;
    ASSERT_TRUE(m_store->FindToken("d2", token, found, error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(token.id, second.id);
    EXPECT_EQ(token.user, "ann");
    EXPECT_EQ(token.scope, "read");

    int64_t revoked = 0;
    // The id must belong to the named user as well: ann with the id of bob's token revokes
    // nothing.
    ASSERT_TRUE(m_store->RevokeTokens("ann", bobs.id, revoked, error)) << error;
    EXPECT_EQ(revoked, 0) << "another user's token by its number";
    EXPECT_TRUE(Found("d3"));
    ASSERT_TRUE(m_store->RevokeTokens("ann", first.id, revoked, error)) << error;
    EXPECT_EQ(revoked, 1);
    EXPECT_FALSE(Found("d1"));
    EXPECT_TRUE(Found("d2"));

    Token("ann", "d4");
    std::vector<store::TokenRow> tokens;
    ASSERT_TRUE(m_store->ListTokens("ann", tokens, error)) << error;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].digest, "d2");
    // Id 0 takes all that ann still has, d2 and d4, and leaves bob's d3. d1 was revoked above, so
    // the count is 2.
    ASSERT_TRUE(m_store->RevokeTokens("ann", 0, revoked, error)) << error;
    EXPECT_EQ(revoked, 2);
    EXPECT_FALSE(Found("d2"));
    EXPECT_TRUE(Found("d3"));
}

TEST_P(AccountStore, AuditIsListedNewestFirstInPagesAndPrunedByAge)
{
    std::string error;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(m_store->AddAudit(
            {0, kBase + i * 1000, "ann", "resolve", "i" + std::to_string(i), "127.0.0.1"}, error))
            << error;
    }
    std::vector<store::AuditRow> rows;
    // A first argument of 0 starts at the newest entry; i0 to i4 lie one second apart, so that is
    // i4.
    ASSERT_TRUE(m_store->ListAudit(0, 2, rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].target, "i4");
    EXPECT_EQ(rows[1].target, "i3");
    EXPECT_EQ(rows[0].actor, "ann");
    EXPECT_EQ(rows[0].address, "127.0.0.1");
    EXPECT_EQ(rows[0].atMs, kBase + 4000);
    // The id is an exclusive cursor: passing i3's id gives i2, i1 and i0, with i3 not repeated.
    // The size of 3 also shows that rows is replaced, not appended to.
    ASSERT_TRUE(m_store->ListAudit(rows[1].id, 10, rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].target, "i2");
    EXPECT_EQ(rows[2].target, "i0");

    int64_t removed = 0;
    // The limit is exclusive: i0 and i1, at +0 and +1000, are older and go, while i2 at exactly
    // +2000 stays.
    ASSERT_TRUE(m_store->PruneAudit(kBase + 2000, removed, error)) << error;
    EXPECT_EQ(removed, 2);
    ASSERT_TRUE(m_store->ListAudit(0, 10, rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.back().target, "i2");
}

TEST_P(AccountStore, RetentionPrunesTheAuditWithTheEvents)
{
    constexpr int64_t kDay = 24 * 3600 * 1000LL;
    std::string error;
    ASSERT_TRUE(m_store->AddAudit({0, kBase, "ann", "resolve", "i1", ""}, error)) << error;
    ASSERT_TRUE(m_store->AddAudit({0, kBase + 9 * kDay, "ann", "reopen", "i1", ""}, error))
        << error;
    store::PrunePolicy policy;
    policy.retainDays = 5;
    store::PruneResult result;
    // Keeping 5 days on day 10 puts the limit at day 5: the entry of day 0 goes and that of day 9
    // stays.
    ASSERT_TRUE(m_store->Prune(policy, kBase + 10 * kDay, result, error)) << error;
    std::vector<store::AuditRow> rows;
    ASSERT_TRUE(m_store->ListAudit(0, 10, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "reopen");

    // 0 turns pruning by age off: on day 100 the entry is 91 days old and still stays.
    policy.retainDays = 0;
    ASSERT_TRUE(m_store->Prune(policy, kBase + 100 * kDay, result, error)) << error;
    ASSERT_TRUE(m_store->ListAudit(0, 10, rows, error)) << error;
    EXPECT_EQ(rows.size(), 1u) << "no retention keeps all";
}

// The backend name becomes part of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, AccountStore, ::testing::ValuesIn(StoreBackends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& param) {
                             return param.param.name;
                         });

}  // namespace

#pragma once

// The ids of the issues and hosts the writer has written, by key.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;

namespace store::sqlite {

// Saves the writer a look-up per issue and per host of each batch: the
// rows it found or made, as it left them. Trusted only while nothing else
// wrote the database: another connection (a command beside the server) or
// another statement of the writer's own connection (pruning, regrouping)
// makes Check forget everything, and so does a batch that failed, whose
// rows and ids were rolled back.
class SqliteRowCache {
public:
    struct Host {
        int64_t id = 0;
        int64_t firstMs = 0;
        int64_t lastMs = 0;
        std::string lastIp;
    };

    // Forgets everything when db was written since Settle.
    void Check(sqlite3* db);
    // The database as the writer left it after a committed batch.
    void Settle(sqlite3* db);
    void Forget();

    // 0 when unknown.
    int64_t IssueId(std::string_view fingerprint) const;
    void SetIssueId(std::string_view fingerprint, int64_t id);
    // Null when unknown.
    Host* FindHost(std::string_view key);
    Host& AddHost(std::string_view key);

private:
    struct Issue {
        std::string fingerprint;
        int64_t id = 0;
    };
    struct KeyedHost {
        std::string key;
        Host host;
    };
    // By a hash of the key; the key kept to tell collisions apart.
    std::unordered_multimap<uint64_t, Issue> m_issues;
    std::unordered_multimap<uint64_t, KeyedHost> m_hosts;
    int64_t m_totalChanges = -1;
    unsigned m_dataVersion = 0;
};

}  // namespace store::sqlite

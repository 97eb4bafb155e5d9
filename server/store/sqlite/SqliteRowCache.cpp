/*
 * Remembers row ids between batches and judges by two SQLite counters whether they still hold: the
 * connection's own total of changed rows, and the file's data version, which moves when others
 * commit. Settle records both, and Check drops everything if either has moved.
 */
#include "SqliteRowCache.h"

#include <sqlite3.h>

#include "RowIndex.h"

namespace store::sqlite {

namespace {

// Changes on the database's file seen by this connection, other than its own.
unsigned DataVersion(sqlite3* db)
{
    unsigned version = 0;
    if (::sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
        return 0;
    }
    return version;
}

}  // namespace

void SqliteRowCache::Check(sqlite3* db)
{
    if (::sqlite3_total_changes64(db) != m_totalChanges || DataVersion(db) != m_dataVersion) {
        Forget();
    }
}

void SqliteRowCache::Settle(sqlite3* db)
{
    m_totalChanges = ::sqlite3_total_changes64(db);
    m_dataVersion = DataVersion(db);
}

void SqliteRowCache::Forget()
{
    m_issues.clear();
    m_hosts.clear();
    // The real total is never negative, so -1 makes each Check fail until the next Settle.
    m_totalChanges = -1;
}

int64_t SqliteRowCache::IssueId(std::string_view fingerprint) const
{
    const auto range = m_issues.equal_range(HashText(fingerprint));
    for (auto it = range.first; it != range.second; ++it) {
        // Different fingerprints may share a hash, so the full text decides.
        if (it->second.fingerprint == fingerprint) {
            return it->second.id;
        }
    }
    return 0;
}

void SqliteRowCache::SetIssueId(std::string_view fingerprint, int64_t id)
{
    const uint64_t hash = HashText(fingerprint);
    const auto range = m_issues.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.fingerprint == fingerprint) {
            it->second.id = id;
            return;
        }
    }
    m_issues.emplace(hash, Issue{std::string(fingerprint), id});
}

SqliteRowCache::Host* SqliteRowCache::FindHost(std::string_view key)
{
    const auto range = m_hosts.equal_range(HashText(key));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.key == key) {
            return &it->second.host;
        }
    }
    return nullptr;
}

SqliteRowCache::Host& SqliteRowCache::AddHost(std::string_view key)
{
    // A known key returns its existing entry with its values; a new one starts with id 0 for the
    // caller to fill in.
    if (Host* found = FindHost(key)) {
        return *found;
    }
    return m_hosts.emplace(HashText(key), KeyedHost{std::string(key), Host()})->second.host;
}

}  // namespace store::sqlite

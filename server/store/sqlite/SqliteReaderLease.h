#pragma once

// A reader connection of the store, given back when the lease ends.

#include <memory>
#include <string>

#include "SqliteStore.h"

namespace store::sqlite {

class SqliteStore::ReaderLease {
public:
    ReaderLease(SqliteStore& store, std::string& error)
        : m_store(store), m_db(store.TakeReader(error))
    {
    }
    ~ReaderLease()
    {
        if (m_db != nullptr) {
            m_store.GiveBack(std::move(m_db));
        }
    }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;

    explicit operator bool() const { return m_db != nullptr; }
    SqliteDatabase& db() { return *m_db; }

private:
    SqliteStore& m_store;
    std::unique_ptr<SqliteDatabase> m_db;
};

}  // namespace store::sqlite

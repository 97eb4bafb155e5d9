#pragma once

// libpq connections, their pool, parameters and results.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace store::postgres {

// An agent's text as a text column can hold it: each byte that is not part
// of valid UTF-8, and each NUL, becomes U+FFFD.
std::string PgStorableText(std::string_view text);

// Values bound to a statement's $1, $2, ...: never spliced into its text.
// Texts are made valid UTF-8 without NUL bytes on the way in (what a
// PostgreSQL text column can hold); bytes go as they are, in binary: an
// agent's texts are bytes.
class PgParams {
public:
    // Each returns the placeholder of the value it adds, with its type
    // ("$3::bigint").
    std::string Text(std::string_view value);
    std::string Int(int64_t value);
    std::string Bool(bool value);
    std::string Bytes(std::string_view value);

    int Count() const { return static_cast<int>(m_values.size()); }
    std::vector<const char*> Values() const;
    const std::vector<int>& Lengths() const { return m_lengths; }
    const std::vector<int>& Formats() const { return m_formats; }

private:
    std::string Add(std::string value, int format);

    std::vector<std::string> m_values;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
};

// Array literals for "$n::bigint[]", "$n::bytea[]", "$n::text[]": one value
// for a whole column of rows, so that a statement's text (and its plan)
// does not depend on how many rows it writes.
class PgArray {
public:
    void Int(int64_t value);
    void Bool(bool value);
    void Bytes(std::string_view value);  // any bytes, as a hex element
    void Text(std::string_view value);   // made storable, quoted
    std::string Literal() const { return m_text + "}"; }

private:
    void Next();
    std::string m_text = "{";
};

struct PgResultFree {
    void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultFree>;

// Reading a result's text cells.
int PgRows(const PgResult& result);
std::string PgText(const PgResult& result, int row, int column);
int64_t PgInt(const PgResult& result, int row, int column);
bool PgBool(const PgResult& result, int row, int column);
bool PgIsNull(const PgResult& result, int row, int column);
// A bytea cell, decoded.
std::string PgBytes(const PgResult& result, int row, int column);

// How long a session of the store waits on the database, set in each of
// its transactions: a statement stuck behind a lock or on a stalled
// server then fails (a write is answered 503, a query says why) instead of
// holding a writer thread or a reader for ever. Each in milliseconds, 0 for
// no bound. A value the operator gave the role or the database (ALTER ROLE
// ... SET, ALTER DATABASE ... SET) or the URL's options ("-c
// statement_timeout=...") is left as it is; one from the server's
// configuration file is not, as that is every application's.
struct PgSessionBounds {
    // statement_timeout: a batch's statement takes milliseconds, a query over
    // a million events well under a second.
    int statementMs = 30000;
    // lock_timeout: writers wait on one another's issue rows for as long as a
    // batch takes; a longer wait is a session holding a lock it should not.
    // Below the statement bound, so that the error names the lock.
    int lockMs = 10000;
    // idle_in_transaction_session_timeout: the store never leaves a
    // transaction open while it waits on anything else; a client stopped
    // midway loses its session (and its locks) after this.
    int idleInTransactionMs = 60000;
};

// One connection to the server.
class PgConnection {
public:
    // url: a libpq connection URI or keyword string.
    static std::unique_ptr<PgConnection> Open(const std::string& url, std::string& error);
    static std::unique_ptr<PgConnection> Open(const std::string& url, const PgSessionBounds& bounds,
                                              std::string& error);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // False once the server went away: the connection is then dropped.
    bool Usable() const;

    // Runs one statement (several when there are no values). On failure says
    // why and keeps the SQLSTATE.
    bool Run(const std::string& sql, const PgParams& params, PgResult* result, std::string& error);
    bool Run(const std::string& sql, std::string& error);
    // Opens a transaction that runs under the store's time bounds (those
    // the operator did not choose): transaction-local settings, so that a
    // pooler in transaction mode may give each transaction another session.
    bool Begin(std::string& error);
    // The same as the start of a simple query of several statements
    // ("BEGIN; ...; "), for a caller that sends its first statement with it.
    std::string BeginText() const;
    // Begin, then one statement with values, sent together: one round trip
    // for the start of a transaction and its first statement.
    bool BeginAndRun(const std::string& sql, const PgParams& params, PgResult* result,
                     std::string& error);
    // Runs one statement with values, then COMMIT, sent together: one round
    // trip for the last statement of a transaction and its commit. Unnamed
    // statements only: a named one would stay on a session a pooler may
    // hand to another client.
    bool RunAndCommit(const std::string& sql, const PgParams& params, PgResult* result,
                      std::string& error);
    // Whether a COMMIT went to the server since the last ClearCommit(): its
    // transaction may then be applied even when no answer came.
    bool CommitSent() const { return m_commitSent; }
    void ClearCommit() { m_commitSent = false; }
    const std::string& LastState() const { return m_state; }

    // The statement bound the server applies from now on, as a transaction
    // sets it for itself (0: none); negative: the session's again. An answer
    // is awaited that long and a margin more: a server that stopped
    // answering altogether (its process stopped, its disk hung) is then
    // given up, its connection dropped.
    void UseStatementBound(int statementMs);

private:
    static constexpr int kAnswerMarginMs = 10000;

    explicit PgConnection(pg_conn* connection) : m_connection(connection) {}

    bool Check(PgResult& answer, PgResult* result, std::string& error);
    // The bounded wait of one call: its deadline, a wait for the socket, the
    // rest of what was sent, the next result (null at the end of a query's
    // results, or when the wait passed the deadline, m_failure saying so),
    // and a query's results as one.
    void StartWait();
    bool WaitFor(short events);
    bool Flush();
    PgResult Next();
    PgResult Collect();

    pg_conn* m_connection;
    int m_sessionStatementMs = 0;
    int m_answerMs = 0;  // 0: no bound
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_failure;
    std::string m_state;
    std::string m_localBounds;  // "SELECT set_config(...)", or empty
    bool m_commitSent = false;
    bool m_broken = false;
};

// A few connections shared by the threads of one store. A connection that
// lost its server is not given back: the next lease opens a new one, which
// is how the store comes back by itself after a server restart.
class PgPool {
public:
    PgPool(std::string url, size_t size, PgSessionBounds bounds = PgSessionBounds());
    ~PgPool();

    class Lease {
    public:
        Lease() = default;
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PgConnection* operator->() const { return m_connection.get(); }
        PgConnection& operator*() const { return *m_connection; }
        // Drops the connection instead of giving it back.
        void Discard();

    private:
        friend class PgPool;
        PgPool* m_pool = nullptr;
        std::unique_ptr<PgConnection> m_connection;
    };

    bool Acquire(Lease& lease, std::string& error);

private:
    void Give(std::unique_ptr<PgConnection> connection);

    const std::string m_url;
    const size_t m_size;
    const PgSessionBounds m_bounds;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<PgConnection>> m_idle;
    size_t m_leased = 0;
    std::string m_lastFailure;  // of the latest attempt to connect, when it failed
    std::chrono::steady_clock::time_point m_failedAt;
};

}  // namespace store::postgres

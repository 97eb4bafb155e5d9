#include "PostgresConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "HexText.h"
#include "HostileText.h"

namespace store::postgres {

namespace {

void IgnoreNotice(void*, const char*) {}

// The store's bounds that the operator did not choose for this role,
// database or connection, as "SELECT set_config(...)" for a transaction of
// its own (empty when the operator chose all). Also no JIT compilation: the
// store's reads are short, and compiling a plan whose estimate passes
// jit_above_cost took a third of an issue list over a million events (95 of
// 290 ms). Transaction-local, never the session's: behind a pooler in
// transaction mode the next transaction may run on another server session.
bool LocalBounds(PgConnection& connection, const PgSessionBounds& bounds, std::string& settings,
                 int& statementMs, std::string& error)
{
    PgResult rows;
    if (!connection.Run("SELECT name, setting, source IN ('client', 'database', 'user',"
                        " 'database user') FROM pg_settings WHERE name IN ('statement_timeout',"
                        " 'lock_timeout', 'idle_in_transaction_session_timeout', 'jit')",
                        PgParams(), &rows, error)) {
        return false;
    }
    // Numbers of our own only.
    const std::vector<std::pair<std::string, std::string>> ours = {
        {"statement_timeout", std::to_string(bounds.statementMs)},
        {"lock_timeout", std::to_string(bounds.lockMs)},
        {"idle_in_transaction_session_timeout", std::to_string(bounds.idleInTransactionMs)},
        {"jit", "off"}};
    statementMs = bounds.statementMs;
    settings.clear();
    for (const auto& setting : ours) {
        bool chosen = false;
        for (int row = 0; row < PgRows(rows); ++row) {
            if (PgText(rows, row, 0) != setting.first || !PgBool(rows, row, 2)) {
                continue;
            }
            chosen = true;
            if (setting.first == "statement_timeout") {
                statementMs = static_cast<int>(PgInt(rows, row, 1));
            }
        }
        if (!chosen) {
            settings += std::string(settings.empty() ? "SELECT " : ", ") + "set_config('" +
                        setting.first + "', '" + setting.second + "', true)";
        }
    }
    return true;
}

}  // namespace

std::string PgStorableText(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A text value cannot hold NUL.
        const size_t length = text[i] == '\0' ? 0 : text::Utf8SequenceLength(text, i);
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        result.append(text.data() + i, length);
        i += length;
    }
    return result;
}

std::string PgParams::Add(std::string value, int format)
{
    m_lengths.push_back(static_cast<int>(value.size()));
    m_formats.push_back(format);
    m_values.push_back(std::move(value));
    return "$" + std::to_string(m_values.size());
}

// Each placeholder names its type, so that a value means the same wherever
// it stands (a VALUES list, a comparison, a function's argument).
std::string PgParams::Text(std::string_view value)
{
    return Add(PgStorableText(value), 0) + "::text";
}

std::string PgParams::Int(int64_t value)
{
    return Add(std::to_string(value), 0) + "::bigint";
}

std::string PgParams::Bool(bool value)
{
    return Add(value ? "true" : "false", 0) + "::boolean";
}

std::string PgParams::Bytes(std::string_view value)
{
    return Add(std::string(value), 1) + "::bytea";
}

std::vector<const char*> PgParams::Values() const
{
    std::vector<const char*> values;
    values.reserve(m_values.size());
    for (const std::string& value : m_values) {
        values.push_back(value.data());
    }
    return values;
}

void PgArray::Next()
{
    if (m_text.size() > 1) {
        m_text += ',';
    }
}

void PgArray::Int(int64_t value)
{
    Next();
    m_text += std::to_string(value);
}

void PgArray::Bool(bool value)
{
    Next();
    m_text += value ? 't' : 'f';
}

void PgArray::Bytes(std::string_view value)
{
    Next();
    // "\\x..." in the literal is the element \x..., bytea's hex form.
    m_text += "\"\\\\x";
    text::AppendLowerHex(m_text, value);
    m_text += '"';
}

void PgArray::Text(std::string_view value)
{
    Next();
    m_text += '"';
    for (const char c : PgStorableText(value)) {
        if (c == '"' || c == '\\') {
            m_text += '\\';
        }
        m_text += c;
    }
    m_text += '"';
}

void PgResultFree::operator()(pg_result* result) const
{
    PQclear(result);
}

int PgRows(const PgResult& result)
{
    return PQntuples(result.get());
}

std::string PgText(const PgResult& result, int row, int column)
{
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<size_t>(PQgetlength(result.get(), row, column)));
}

int64_t PgInt(const PgResult& result, int row, int column)
{
    return std::strtoll(PQgetvalue(result.get(), row, column), nullptr, 10);
}

bool PgBool(const PgResult& result, int row, int column)
{
    return PQgetvalue(result.get(), row, column)[0] == 't';
}

bool PgIsNull(const PgResult& result, int row, int column)
{
    return PQgetisnull(result.get(), row, column) != 0;
}

std::string PgBytes(const PgResult& result, int row, int column)
{
    size_t length = 0;
    unsigned char* bytes = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result.get(), row, column)), &length);
    if (bytes == nullptr) {
        return {};
    }
    std::string value(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return value;
}

std::unique_ptr<PgConnection> PgConnection::Open(const std::string& url, std::string& error)
{
    return Open(url, PgSessionBounds(), error);
}

std::unique_ptr<PgConnection> PgConnection::Open(const std::string& url,
                                                 const PgSessionBounds& bounds, std::string& error)
{
    // The URL's own settings win over these defaults: it comes after them.
    // A server whose host went away is noticed within about a minute (30 s
    // quiet, then 3 probes 10 s apart), not the system's eleven.
    const char* keywords[] = {"connect_timeout",
                              "application_name",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "dbname",
                              nullptr};
    const char* values[] = {"10", "vexil-report", "30", "10", "3", url.c_str(), nullptr};
    PGconn* connection = PQconnectdbParams(keywords, values, 1);
    if (connection == nullptr) {
        error = "out of memory connecting to PostgreSQL";
        return nullptr;
    }
    if (PQstatus(connection) != CONNECTION_OK) {
        // One line for the operator: libpq puts its hint on a line of its own.
        error.clear();
        for (const char c : std::string(PQerrorMessage(connection))) {
            if (c == '\n' || c == '\t') {
                if (!error.empty() && error.back() != ' ') {
                    error += ' ';
                }
            } else {
                error += c;
            }
        }
        while (!error.empty() && error.back() == ' ') {
            error.pop_back();
        }
        PQfinish(connection);
        return nullptr;
    }
    PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
    // Nothing blocks, so that every wait on the server has its bound.
    if (PQsetnonblocking(connection, 1) != 0) {
        error = PQerrorMessage(connection);
        PQfinish(connection);
        return nullptr;
    }
    std::unique_ptr<PgConnection> opened(new PgConnection(connection));
    // Until the session's bound is known, the store's.
    opened->m_sessionStatementMs = bounds.statementMs;
    opened->UseStatementBound(-1);
    if (!LocalBounds(*opened, bounds, opened->m_localBounds, opened->m_sessionStatementMs, error)) {
        error = "cannot read the session's time bounds: " + error;
        return nullptr;
    }
    // The operator's may differ from the store's.
    opened->UseStatementBound(-1);
    return opened;
}

bool PgConnection::Begin(std::string& error)
{
    return Run(m_localBounds.empty() ? "BEGIN" : "BEGIN; " + m_localBounds, error);
}

std::string PgConnection::BeginText() const
{
    return m_localBounds.empty() ? "BEGIN; " : "BEGIN; " + m_localBounds + "; ";
}

PgConnection::~PgConnection()
{
    PQfinish(m_connection);
}

bool PgConnection::Usable() const
{
    return !m_broken && PQstatus(m_connection) == CONNECTION_OK;
}

void PgConnection::UseStatementBound(int statementMs)
{
    const int bound = statementMs < 0 ? m_sessionStatementMs : statementMs;
    m_answerMs = bound > 0 ? bound + kAnswerMarginMs : 0;
}

void PgConnection::StartWait()
{
    m_failure.clear();
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_answerMs);
}

bool PgConnection::WaitFor(short events)
{
    for (;;) {
        int timeout = -1;
        if (m_answerMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd socket{PQsocket(m_connection), events, 0};
        const int ready = ::poll(&socket, 1, timeout);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            m_failure = std::string("cannot wait for PostgreSQL: ") + std::strerror(errno);
        } else {
            m_failure = "no answer from PostgreSQL within " + std::to_string(m_answerMs / 1000) +
                        " s; connection given up";
        }
        m_broken = true;
        return false;
    }
}

bool PgConnection::Flush()
{
    for (;;) {
        const int left = PQflush(m_connection);
        if (left == 0) {
            return true;
        }
        // The server may be waiting for us to read before it reads on.
        if (left < 0 || !WaitFor(POLLIN | POLLOUT) || PQconsumeInput(m_connection) == 0) {
            if (m_failure.empty()) {
                m_failure = PQerrorMessage(m_connection);
            }
            m_broken = true;
            return false;
        }
    }
}

PgResult PgConnection::Next()
{
    if (m_broken || !Flush()) {
        return PgResult();
    }
    // A lost connection makes PQgetResult give an error result of its own.
    while (PQisBusy(m_connection) == 1 && WaitFor(POLLIN) && PQconsumeInput(m_connection) == 1) {
    }
    if (m_broken) {
        return PgResult();
    }
    return PgResult(PQgetResult(m_connection));
}

PgResult PgConnection::Collect()
{
    // As PQexec: the last result, or the first error.
    PgResult kept;
    for (PgResult next = Next(); next; next = Next()) {
        if (kept && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR) {
            continue;
        }
        kept = std::move(next);
    }
    return m_broken ? PgResult() : std::move(kept);
}

bool PgConnection::Run(const std::string& sql, const PgParams& params, PgResult* result,
                       std::string& error)
{
    const std::vector<const char*> values = params.Values();
    StartWait();
    // Without values the simple protocol, which also takes several statements.
    const int sent =
        params.Count() == 0
            ? PQsendQuery(m_connection, sql.c_str())
            : PQsendQueryParams(m_connection, sql.c_str(), params.Count(), nullptr, values.data(),
                                params.Lengths().data(), params.Formats().data(), 0);
    PgResult answer = sent == 1 ? Collect() : PgResult();
    return Check(answer, result, error);
}

bool PgConnection::BeginAndRun(const std::string& sql, const PgParams& params, PgResult* result,
                               std::string& error)
{
    const std::vector<const char*> values = params.Values();
    if (PQenterPipelineMode(m_connection) != 1) {
        error = PQerrorMessage(m_connection);
        return false;
    }
    StartWait();
    const auto sendPlain = [this](const std::string& text) {
        return PQsendQueryParams(m_connection, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                                 0) == 1;
    };
    std::vector<const std::string*> plain;
    const std::string begin = "BEGIN";
    plain.push_back(&begin);
    if (!m_localBounds.empty()) {
        plain.push_back(&m_localBounds);
    }
    bool sent = true;
    for (const std::string* text : plain) {
        sent = sent && sendPlain(*text);
    }
    sent = sent &&
           PQsendQueryParams(m_connection, sql.c_str(), params.Count(), nullptr, values.data(),
                             params.Lengths().data(), params.Formats().data(), 0) == 1 &&
           PQpipelineSync(m_connection) == 1;
    bool ok = sent;
    if (!sent) {
        error = PQerrorMessage(m_connection);
    }
    // Each query's result, then its end (null); then the sync. A failed
    // statement makes the server skip those after it (PIPELINE_ABORTED).
    const size_t queries = plain.size() + 1;
    for (size_t query = 0; sent && query < queries; ++query) {
        PgResult answer = Next();
        if (!answer) {
            ok = false;
            error = m_failure.empty() ? PQerrorMessage(m_connection) : m_failure;
            break;
        }
        if (ok && !Check(answer, query + 1 == queries ? result : nullptr, error)) {
            ok = false;
        }
        PgResult end = Next();
    }
    if (sent && !m_broken) {
        PgResult sync = Next();
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
            ok = false;
        }
    }
    // Results left unread keep the connection in pipeline mode: not usable
    // for anything else, so it is dropped.
    if (PQexitPipelineMode(m_connection) != 1) {
        m_broken = true;
        ok = false;
    }
    return ok;
}

bool PgConnection::RunAndCommit(const std::string& sql, const PgParams& params, PgResult* result,
                                std::string& error)
{
    const std::vector<const char*> values = params.Values();
    if (PQenterPipelineMode(m_connection) != 1) {
        error = PQerrorMessage(m_connection);
        return false;
    }
    StartWait();
    const bool sent =
        PQsendQueryParams(m_connection, sql.c_str(), params.Count(), nullptr, values.data(),
                          params.Lengths().data(), params.Formats().data(), 0) == 1 &&
        PQsendQueryParams(m_connection, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
        PQpipelineSync(m_connection) == 1;
    m_commitSent = sent;
    bool ok = sent;
    if (!sent) {
        error = PQerrorMessage(m_connection);
    }
    // Each query's result, then its end (null); then the sync. A failed
    // statement makes the server skip the COMMIT (PIPELINE_ABORTED).
    for (int query = 0; sent && query < 2; ++query) {
        PgResult answer = Next();
        if (!answer) {
            ok = false;
            error = m_failure.empty() ? PQerrorMessage(m_connection) : m_failure;
            break;
        }
        if (ok && !Check(answer, query == 0 ? result : nullptr, error)) {
            ok = false;
        }
        PgResult end = Next();
    }
    if (sent && !m_broken) {
        PgResult sync = Next();
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
            ok = false;
        }
    }
    // Results left unread keep the connection in pipeline mode: not usable
    // for anything else, so it is dropped.
    if (PQexitPipelineMode(m_connection) != 1) {
        m_broken = true;
        ok = false;
    }
    return ok;
}

bool PgConnection::Check(PgResult& answer, PgResult* result, std::string& error)
{
    const ExecStatusType status = answer ? PQresultStatus(answer.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const char* state = answer ? PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE) : nullptr;
        m_state = state != nullptr ? state : "";
        error = answer ? PQresultErrorMessage(answer.get()) : m_failure;
        if (error.empty()) {
            error = PQerrorMessage(m_connection);
        }
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
            error.pop_back();
        }
        if (error.empty()) {
            error = "PostgreSQL statement failed";
        }
        return false;
    }
    m_state.clear();
    if (result != nullptr) {
        *result = std::move(answer);
    }
    return true;
}

bool PgConnection::Run(const std::string& sql, std::string& error)
{
    return Run(sql, PgParams(), nullptr, error);
}

PgPool::PgPool(std::string url, size_t size, PgSessionBounds bounds)
    : m_url(std::move(url)), m_size(size), m_bounds(bounds)
{
}

PgPool::~PgPool() = default;

PgPool::Lease::~Lease()
{
    if (m_pool != nullptr) {
        m_pool->Give(std::move(m_connection));
    }
}

void PgPool::Lease::Discard()
{
    m_connection.reset();
}

bool PgPool::Acquire(Lease& lease, std::string& error)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_returned.wait(lock, [&] { return !m_idle.empty() || m_leased < m_size; });
        ++m_leased;
        if (!m_idle.empty()) {
            lease.m_connection = std::move(m_idle.back());
            m_idle.pop_back();
        }
    }
    lease.m_pool = this;
    if (lease.m_connection && lease.m_connection->Usable()) {
        return true;
    }
    lease.m_connection.reset();
    // While the server is away every caller would wait out its own attempt
    // (the connect time-out, when the host does not answer): one attempt a
    // second, the others get its answer at once.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_lastFailure.empty() && now - m_failedAt < std::chrono::seconds(1)) {
            error = m_lastFailure;
            return false;
        }
    }
    lease.m_connection = PgConnection::Open(m_url, m_bounds, error);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (lease.m_connection == nullptr) {
        m_lastFailure = error;
        m_failedAt = now;
        return false;
    }
    m_lastFailure.clear();
    return true;
}

void PgPool::Give(std::unique_ptr<PgConnection> connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_leased;
    if (connection && connection->Usable()) {
        m_idle.push_back(std::move(connection));
    }
    m_returned.notify_one();
}

}  // namespace store::postgres

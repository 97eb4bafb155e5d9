// Contents kept in the database: chunk rows by SHA-256, shared by every server.

#include <algorithm>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "PostgresStore.h"
#include "WriteAll.h"

namespace store::postgres {

namespace {

// One value per chunk: a 128 MiB body is 128 rows, none of them a value
// the server or a pooler must hold whole.
constexpr size_t kChunkBytes = 1u << 20;

// Reads exactly size bytes or fails. pread takes its own offset, so neither the descriptor's
// current position nor an earlier read matters.
bool ReadChunk(int fd, off_t offset, size_t size, std::string& chunk)
{
    chunk.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t read = ::pread(fd, &chunk[got], size - got, offset + static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file: content shorter than announced fails just as a read error
        // does, and no short chunk is stored.
        if (read <= 0) {
            return false;
        }
        got += static_cast<size_t>(read);
    }
    return true;
}

}  // namespace

// Stores the header row and all chunks in one transaction, so other sessions see the content whole
// or not at all. Content already there only has its touched_ms moved forward, which also keeps it
// from a DropContent with an earlier cutoff.
BlobBacking::Kept PostgresStore::KeepContent(const std::string& sha256, int fd, uint64_t size,
                                             int64_t nowMs, std::string& error)
{
    // Rounds up: 2,500,000 bytes make 3 chunks, the last of 402,848 bytes. Empty content makes 0
    // chunks and is a header row alone.
    const int64_t chunks = static_cast<int64_t>((size + kChunkBytes - 1) / kChunkBytes);
    const Body body = [&](PgConnection& connection, std::string& failure) {
        // Servers racing on one content: the second waits on the first's
        // row, then finds it whole (or, when the first rolled back, writes
        // it itself). xmax is 0 on a row this statement inserted.
        PgParams params;
        PgResult rows;
        if (!connection.Run(
                "INSERT INTO blob_contents (sha256, size, chunks, touched_ms) VALUES (" +
                    params.Text(sha256) + ", " + params.Int(static_cast<int64_t>(size)) + ", " +
                    params.Int(chunks) + ", " + params.Int(nowMs) +
                    ") ON CONFLICT (sha256) DO UPDATE SET touched_ms ="
                    " GREATEST(blob_contents.touched_ms, EXCLUDED.touched_ms)"
                    " RETURNING xmax = 0, size",
                params, &rows, failure)) {
            return false;
        }
        if (PgRows(rows) != 1) {
            failure = "blob " + sha256 + " was not kept";
            return false;
        }
        // The row was there before, and its chunks were committed along with it, so nothing is
        // read from fd. Only the size is compared; the bytes are not.
        if (!PgBool(rows, 0, 0)) {
            if (PgInt(rows, 0, 1) != static_cast<int64_t>(size)) {
                failure = "blob " + sha256 + " is kept with another size";
                return false;
            }
            return true;
        }
        // One buffer serves every chunk, so memory stays near a chunk's size however large the
        // content is.
        std::string chunk;
        for (int64_t seq = 0; seq < chunks; ++seq) {
            const uint64_t offset = static_cast<uint64_t>(seq) * kChunkBytes;
            const size_t length =
                static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - offset));
            if (!ReadChunk(fd, static_cast<off_t>(offset), length, chunk)) {
                failure = "cannot read the blob being kept: " +
                          std::string(errno != 0 ? ::strerror(errno) : "too short");
                return false;
            }
            PgParams row;
            if (!connection.Run("INSERT INTO blob_chunks (sha256, seq, data) VALUES (" +
                                    row.Text(sha256) + ", " + row.Int(seq) + ", " +
                                    row.Bytes(chunk) + ")",
                                row, nullptr, failure)) {
                return false;
            }
        }
        return true;
    };
    // The caller can tell a store it could not reach from a write that failed: the status
    // separates kUnavailable from kFailed.
    const StoreStatus status = RunTransaction(body, error, TransactionFlags());
    if (!status.stored()) {
        error = "PostgreSQL store: " + error;
    }
    return status.stored()        ? Kept::kKept
           : status.unavailable() ? Kept::kUnavailable
                                  : Kept::kFailed;
}

// Copies the content to fd chunk by chunk. Unknown content returns true with found false; found
// turns true only after the last check. On failure fd may already hold the first chunks, so the
// caller must not use what was written unless found is true.
bool PostgresStore::FetchContent(const std::string& sha256, int fd, bool& found, std::string& error)
{
    BlobEntry entry;
    PgParams params;
    PgResult head;
    found = false;
    if (!Query("SELECT size, chunks FROM blob_contents WHERE sha256 = " + params.Text(sha256),
               params, head, error)) {
        return false;
    }
    if (PgRows(head) == 0) {
        return true;
    }
    const int64_t size = PgInt(head, 0, 0);
    const int64_t chunks = PgInt(head, 0, 1);
    // A chunk per statement: what is held at once is one chunk, however
    // large the content.
    int64_t written = 0;
    for (int64_t seq = 0; seq < chunks; ++seq) {
        PgParams row;
        PgResult rows;
        if (!Query("SELECT data FROM blob_chunks WHERE sha256 = " + row.Text(sha256) +
                       " AND seq = " + row.Int(seq),
                   row, rows, error)) {
            return false;
        }
        // The header and the chunks are read by separate statements, so the header having been
        // there does not prove that each chunk still is.
        if (PgRows(rows) != 1) {
            error = "blob " + sha256 + " lacks chunk " + std::to_string(seq);
            return false;
        }
        const std::string data = PgBytes(rows, 0, 0);
        if (!WriteAll(fd, data)) {
            error = "cannot write blob " + sha256 + ": " + ::strerror(errno);
            return false;
        }
        written += static_cast<int64_t>(data.size());
    }
    // Also catches a chunk that PgBytes could not decode: it comes back as an empty string and
    // leaves the total short.
    if (written != size) {
        error = "blob " + sha256 + " came back with " + std::to_string(written) + " of " +
                std::to_string(size) + " bytes";
        return false;
    }
    found = true;
    return true;
}

// The return value tells only whether the query ran; found tells whether the content is there.
// When it is not, entry keeps its old values.
bool PostgresStore::HasContent(const std::string& sha256, BlobEntry& entry, bool& found,
                               std::string& error)
{
    PgParams params;
    PgResult rows;
    if (!Query("SELECT size, touched_ms FROM blob_contents WHERE sha256 = " + params.Text(sha256),
               params, rows, error)) {
        return false;
    }
    found = PgRows(rows) == 1;
    if (found) {
        entry.sha256 = sha256;
        entry.size = PgInt(rows, 0, 0);
        entry.modifiedMs = PgInt(rows, 0, 1);
    }
    return true;
}

// With untouchedBeforeMs at 0 or below the content is dropped whatever its age. Otherwise it goes
// only if last touched before that time: with a cutoff of 1000, a row touched at 900 is deleted,
// while one touched at 1000 stays and the call returns false. Content that was never there counts
// as dropped.
bool PostgresStore::DropContent(const std::string& sha256, int64_t untouchedBeforeMs,
                                std::string& error)
{
    PgParams params;
    std::string sql = "DELETE FROM blob_contents WHERE sha256 = " + params.Text(sha256);
    // The age test is part of the DELETE itself, so a renewal committed before the row is deleted
    // is respected; checking the age in a query beforehand would leave a gap.
    if (untouchedBeforeMs > 0) {
        sql += " AND touched_ms < " + params.Int(untouchedBeforeMs);
    }
    PgResult rows;
    if (!Query(sql, params, rows, error)) {
        return false;
    }
    if (untouchedBeforeMs <= 0) {
        return true;
    }
    // Gone now, unless it was renewed meanwhile (and is about to be used).
    BlobEntry entry;
    bool found = false;
    if (!HasContent(sha256, entry, found, error)) {
        return false;
    }
    if (found) {
        error = "blob " + sha256 + " was renewed";
    }
    return !found;
}

// Appends to entries without clearing them, in no particular order. The whole list is held in
// memory at once, though without the chunks' data.
bool PostgresStore::ListContent(std::vector<BlobEntry>& entries, std::string& error)
{
    PgResult rows;
    if (!Query("SELECT sha256, size, touched_ms FROM blob_contents", PgParams(), rows, error)) {
        return false;
    }
    for (int i = 0; i < PgRows(rows); ++i) {
        entries.push_back({PgText(rows, i, 0), PgInt(rows, i, 1), PgInt(rows, i, 2)});
    }
    return true;
}

}  // namespace store::postgres

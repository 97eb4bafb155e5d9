#include "Zlib.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace codec {
namespace {

// libdeflate's level 6: about twice zlib's speed at level 6 on core dumps, with
// a stream as small or smaller (docs/performance.md).
constexpr int kLevel = 6;

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const
    {
        libdeflate_free_compressor(compressor);
    }
};

// zlib counts in uInt; longer buffers are handed over in pieces of this size.
constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();
constexpr size_t kInflateChunk = 64 * 1024;

static_assert(sizeof(uLong) >= sizeof(size_t), "zlib must count any string length");

class Inflater {
public:
    Inflater() { m_ok = inflateInit(&m_stream) == Z_OK; }
    ~Inflater()
    {
        if (m_ok) {
            inflateEnd(&m_stream);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return m_ok; }
    z_stream& stream() { return m_stream; }

private:
    z_stream m_stream{};
    bool m_ok = false;
};

// Gives the stream its next piece of input once it has used up the last one.
void FeedInput(z_stream& stream, const std::string& input, size_t& fed)
{
    if (stream.avail_in == 0 && fed < input.size()) {
        const size_t piece = std::min(input.size() - fed, kMaxPiece);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
        stream.avail_in = static_cast<uInt>(piece);
        fed += piece;
    }
}

// Where inflated bytes go: room() offers space (false stops the inflation),
// produced() tells how much of it was filled.
class InflateSink {
public:
    virtual bool room(Bytef*& out, size_t& size) = 0;
    virtual void produced(size_t count) = 0;

protected:
    ~InflateSink() = default;
};

// True only when input is one complete zlib stream with nothing after it.
bool Inflate(const std::string& input, InflateSink& sink)
{
    Inflater inflater;
    if (!inflater.ok()) {
        return false;
    }
    z_stream& stream = inflater.stream();
    size_t fed = 0;
    for (;;) {
        FeedInput(stream, input, fed);
        Bytef* out = nullptr;
        size_t room = 0;
        if (!sink.room(out, room)) {
            return false;
        }
        stream.next_out = out;
        stream.avail_out = static_cast<uInt>(std::min(room, kMaxPiece));
        const uInt before = stream.avail_out;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        sink.produced(before - stream.avail_out);
        if (rc == Z_STREAM_END) {
            // Anything after the stream's end is not part of it.
            return stream.avail_in == 0 && fed == input.size();
        }
        // Z_BUF_ERROR means no progress was possible: with room to write,
        // that is input that ends before the stream does.
        if (rc != Z_OK) {
            return false;
        }
    }
}

// Counts the output without keeping it, up to a bound.
class CountingSink final : public InflateSink {
public:
    explicit CountingSink(size_t maxOut) : m_maxOut(maxOut) {}
    bool room(Bytef*& out, size_t& size) override
    {
        if (m_total > m_maxOut) {
            return false;
        }
        out = m_scratch;
        size = sizeof m_scratch;
        return true;
    }
    void produced(size_t count) override { m_total += count; }
    uint64_t total() const { return m_total; }

private:
    size_t m_maxOut;
    uint64_t m_total = 0;
    Bytef m_scratch[kInflateChunk];
};

// Writes the output into a string sized in advance.
class StringSink final : public InflateSink {
public:
    explicit StringSink(std::string& out) : m_out(out) {}
    bool room(Bytef*& out, size_t& size) override
    {
        // One spare byte lets inflate report the end of the stream after the
        // last byte of output has been written.
        out = reinterpret_cast<Bytef*>(&m_spare[0]);
        size = 1;
        if (m_used < m_out.size()) {
            out = reinterpret_cast<Bytef*>(&m_out[m_used]);
            size = m_out.size() - m_used;
        } else if (m_overflow) {
            return false;
        }
        return true;
    }
    void produced(size_t count) override
    {
        if (m_used < m_out.size()) {
            m_used += count;
        } else if (count > 0) {
            m_overflow = true;
        }
    }
    bool complete() const { return m_used == m_out.size() && !m_overflow; }

private:
    std::string& m_out;
    size_t m_used = 0;
    bool m_overflow = false;
    char m_spare[1] = {};
};

}  // namespace

struct ZlibInflater::State {
    Inflater inflater;
    Bytef out[kInflateChunk];
};

ZlibInflater::ZlibInflater(size_t maxOut, Output output)
    : m_state(new State()), m_maxOut(maxOut), m_output(std::move(output))
{
    m_failed = !m_state->inflater.ok();
}

ZlibInflater::~ZlibInflater() = default;

bool ZlibInflater::Feed(const char* data, size_t size)
{
    if (m_failed) {
        return false;
    }
    if (size > 0 && m_ended) {
        // Anything after the stream's end is not part of it.
        return Fail();
    }
    z_stream& stream = m_state->inflater.stream();
    while (size > 0 && !m_ended) {
        const size_t piece = std::min(size, kMaxPiece);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream.avail_in = static_cast<uInt>(piece);
        // Until this piece is used up, or the stream ends.
        while (!m_ended && (stream.avail_in > 0 || stream.avail_out == 0)) {
            stream.next_out = m_state->out;
            stream.avail_out = sizeof m_state->out;
            const int rc = inflate(&stream, Z_NO_FLUSH);
            const size_t produced = sizeof m_state->out - stream.avail_out;
            if (produced > m_maxOut - m_total) {
                return Fail();
            }
            m_total += produced;
            if (produced > 0 && !m_output(reinterpret_cast<const char*>(m_state->out), produced)) {
                return Fail();
            }
            if (rc == Z_STREAM_END) {
                m_ended = true;
            } else if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
                // The piece is used up and what it holds is all out: more input is wanted.
                break;
            } else if (rc != Z_OK) {
                return Fail();
            }
        }
        if (m_ended && stream.avail_in > 0) {
            return Fail();
        }
        data += piece;
        size -= piece;
    }
    return true;
}

bool ZlibInflater::Finish()
{
    return !m_failed && m_ended;
}

bool ZlibInflater::Fail()
{
    m_failed = true;
    return false;
}

std::string ZlibCompress(const std::string& data)
{
    try {
        const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
            libdeflate_alloc_compressor(kLevel));
        if (!compressor) {
            return std::string();
        }
        const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), data.size());
        // Left uninitialised: only the pages the stream fills become resident,
        // so the worst-case room costs no memory for a dump that compresses well.
        const std::unique_ptr<char[]> room(new char[bound]);
        const size_t length =
            libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), room.get(), bound);
        if (length == 0) {
            return std::string();
        }
        return std::string(room.get(), length);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

bool ZlibInflate(const std::string& stream, std::string& out, size_t maxOut)
{
    try {
        // A first pass measures the output without keeping it, so that a
        // stream that inflates past maxOut, or is broken anywhere, costs no
        // more memory than the scratch buffer. The second pass fills a string
        // of exactly the measured size.
        std::unique_ptr<CountingSink> counter(new CountingSink(maxOut));
        if (!Inflate(stream, *counter) || counter->total() > maxOut) {
            return false;
        }
        std::string result(static_cast<size_t>(counter->total()), '\0');
        counter.reset();
        StringSink sink(result);
        if (!Inflate(stream, sink) || !sink.complete()) {
            return false;
        }
        out.swap(result);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace codec

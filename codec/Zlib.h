// The zlib format (RFC 1950): the agent's compression and the server's bounded inflation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace codec {

// Level 6; empty when compression fails.
std::string ZlibCompress(const std::string& data);
// Inflates one zlib stream; false when it is malformed, truncated, has bytes
// after its end, or would inflate to more than maxOut bytes. out is then
// untouched. Beyond maxOut bytes of output nothing is allocated: the stream
// is measured before the output is.
bool ZlibInflate(const std::string& stream, std::string& out, size_t maxOut);

// Inflates one zlib stream fed piece by piece, handing each piece of output
// on as it comes, for content too large to hold: the memory it takes does
// not grow with the stream.
class ZlibInflater {
public:
    // Takes each piece of output; false stops the inflation.
    using Output = std::function<bool(const char* data, size_t size)>;

    ZlibInflater(size_t maxOut, Output output);
    ~ZlibInflater();
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;

    // False, now and from then on, once the stream is malformed, has bytes
    // after its end, would inflate past maxOut, or the output refused a piece.
    bool Feed(const char* data, size_t size);
    // True when the stream came whole: it ended, nothing after it.
    bool Finish();
    // Bytes of output so far.
    uint64_t total() const { return m_total; }

private:
    struct State;
    bool Fail();

    std::unique_ptr<State> m_state;
    const size_t m_maxOut;
    Output m_output;
    uint64_t m_total = 0;
    bool m_ended = false;
    bool m_failed = false;
};

}  // namespace codec

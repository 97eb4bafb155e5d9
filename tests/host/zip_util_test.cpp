/*
 * Tests that CZipUtil packs text into zlib streams and unpacks only whole, well-formed ones within
 * a caller's size bound. Inputs come from MixedData, while Deflated calls zlib directly to make
 * streams in formats CZipUtil must refuse. Most refusal tests preset the output string to a marker
 * and check that a failed call left it alone. The replaced global operator new records the largest
 * request while an AllocationTracker is alive, which lets the bomb test limit memory use as well
 * as the result.
 */
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "zubUtil/ZipUtil.h"

using zub::CZipUtil;

// The largest single allocation made while tracking is on, to show what a
// stream can make the inflater allocate.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
}  // namespace

// Replaces the allocator of the whole test program, so requests from the library, the standard
// containers and the tests all pass here. Memory taken straight from malloc does not, and is not
// counted.
void* operator new(std::size_t size)
{
    if (g_tracking.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop goes on only while size is still the larger.
        // With seen 100 and size 300, another thread storing 500 first makes the exchange fail,
        // seen becomes 500 and the loop ends without lowering the maximum.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Kept out of line: inlined into a caller, the free() below would look to the
// compiler like a mismatch with the operator new above.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
// The sized form has to be replaced too, since the compiler may call it for objects of known size.
// Both forms must give the memory back to free(), because it came from malloc().
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

class AllocationTracker {
public:
    AllocationTracker()
    {
        // The old maximum is cleared before tracking starts, so an earlier tracker's figure cannot
        // leak into this one. The two globals are shared, so trackers must not overlap: the first
        // one destroyed would stop the counting for both.
        g_largest = 0;
        g_tracking = true;
    }
    ~AllocationTracker() { g_tracking = false; }
    AllocationTracker(const AllocationTracker&) = delete;
    AllocationTracker& operator=(const AllocationTracker&) = delete;
    size_t largest() const { return g_largest; }
};

// Random bytes mixed with runs of repeated text, so that some parts compress
// and some do not.
std::string MixedData(size_t size)
{
    // The fixed seed gives the same bytes on each call and each run, so a failure can be repeated
    // and two calls with one size return equal text.
    std::mt19937 random(12345);
    std::string data;
    data.reserve(size);
    const std::string phrase = "the agent reports its own troubles; ";
    while (data.size() < size) {
        if (random() % 2 == 0) {
            for (int i = 0; i < 512 && data.size() < size; ++i) {
                data += static_cast<char>(random() & 0xFF);
            }
        } else {
            for (int i = 0; i < 20 && data.size() < size; ++i) {
                // The last piece is cut to fit, so the result has exactly size bytes. The phrase
                // has 36 characters; with 10 bytes left, only its first 10 are added.
                data.append(phrase, 0, std::min(phrase.size(), size - data.size()));
            }
        }
    }
    return data;
}

// A stream made by zlib directly, in the format that windowBits selects.
std::string Deflated(const std::string& data, int windowBits, const std::string& dictionary = "")
{
    // Zeroed fields leave the allocator hooks null, which tells zlib to use its own allocator.
    z_stream stream{};
    // For zlib, windowBits 15 means a zlib header and trailer, 31 (15 + 16) a gzip wrapper and -15
    // raw deflate data with no wrapper.
    if (deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return "";
    }
    // The dictionary has to be set before the first deflate() call, so that the zlib header can
    // announce it.
    if (!dictionary.empty()) {
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    }
    // deflateBound gives the worst case for this stream's settings, so one deflate() call with
    // Z_FINISH has room to finish. It must be asked after the initialisation and the dictionary.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // An empty string stands for failure. It cannot be confused with a result, as even empty data
    // gives a stream with some bytes.
    return rc == Z_STREAM_END ? out : "";
}

bool HasPython()
{
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

TEST(ZipUtil, RoundTrip)
{
    const std::string inputs[] = {"", "a", "hello hello hello hello", MixedData(10 << 20)};
    for (const std::string& data : inputs) {
        const std::string stream = CZipUtil::zlibCompress(data);
        ASSERT_FALSE(stream.empty()) << data.size();
        std::string out = "untouched";
        // The bound passed is the exact size of the data, 0 for the empty input, so this also
        // checks that a result as large as the bound is accepted.
        ASSERT_TRUE(CZipUtil::zlibUncompress(stream, out, data.size())) << data.size();
        EXPECT_EQ(out, data) << data.size();
    }
    const std::string mixed = MixedData(10 << 20);
    EXPECT_LT(CZipUtil::zlibCompress(mixed).size(), mixed.size());
}

// RFC 1950: CMF 0x78 (deflate, 32 KiB window), no preset dictionary, the
// header check, and the Adler-32 of the data at the end, most significant
// byte first.
TEST(ZipUtil, CompressedStreamHasTheZlibLayout)
{
    const std::string data = MixedData(100000);
    const std::string stream = CZipUtil::zlibCompress(data);
    // Two header bytes and four checksum bytes are the least a zlib stream can hold; the check
    // also keeps n - 4 below from wrapping.
    ASSERT_GE(stream.size(), 6u);
    const auto byte = [&stream](size_t i) { return static_cast<unsigned char>(stream[i]); };
    EXPECT_EQ(byte(0), 0x78);
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For 0x78 0x9C
    // that is 30876 = 31 * 996.
    EXPECT_EQ((byte(0) * 256 + byte(1)) % 31, 0);
    EXPECT_EQ(byte(1) & 0x20, 0);
    const uLong expected =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uInt>(data.size()));
    const size_t n = stream.size();
    const uLong trailer = (uLong{byte(n - 4)} << 24) | (uLong{byte(n - 3)} << 16) |
                          (uLong{byte(n - 2)} << 8) | byte(n - 1);
    EXPECT_EQ(trailer, expected);
}

TEST(ZipUtil, PythonInflatesOurStreamAndWeInflatesItsStream)
{
    if (!HasPython()) {
        GTEST_SKIP() << "python3 is not installed: cannot check the stream with another inflater";
    }
    TempDir dir;
    const std::string data = MixedData(1 << 20);
    const std::string ours = dir.write("ours.z", CZipUtil::zlibCompress(data));
    const std::string inflated = dir.file("inflated");
    // With -c, Python puts "-c" itself in sys.argv[0], so the two paths are argv[1] and argv[2].
    const std::string decompress =
        "python3 -c 'import sys, zlib; "
        "open(sys.argv[2], \"wb\").write(zlib.decompress(open(sys.argv[1], \"rb\").read()))' " +
        ours + " " + inflated;
    ASSERT_EQ(std::system(decompress.c_str()), 0) << decompress;
    EXPECT_EQ(TempDir::read(inflated), data);

    const std::string plain = dir.write("plain", data);
    const std::string theirs = dir.file("theirs.z");
    const std::string compress =
        "python3 -c 'import sys, zlib; "
        "open(sys.argv[2], \"wb\").write(zlib.compress(open(sys.argv[1], \"rb\").read(), 9))' " +
        plain + " " + theirs;
    ASSERT_EQ(std::system(compress.c_str()), 0) << compress;
    std::string out;
    ASSERT_TRUE(CZipUtil::zlibUncompress(TempDir::read(theirs), out, data.size()));
    EXPECT_EQ(out, data);
}

TEST(ZipUtil, OutputBoundIsExact)
{
    const std::string data = MixedData(50000);
    const std::string stream = CZipUtil::zlibCompress(data);
    std::string out = "untouched";
    // One byte too few, 49999 for 50000, must fail without handing over a partial result.
    EXPECT_FALSE(CZipUtil::zlibUncompress(stream, out, data.size() - 1));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(CZipUtil::zlibUncompress(stream, out, data.size()));
    EXPECT_EQ(out, data);

    std::string empty = "untouched";
    EXPECT_TRUE(CZipUtil::zlibUncompress(CZipUtil::zlibCompress(""), empty, 0));
    EXPECT_EQ(empty, "");
}

// 64 MiB of zeros packed into some 64 KiB: refused under a 1 MiB bound without
// ever allocating anything near the bound.
TEST(ZipUtil, BombIsRefusedWithoutAllocatingItsOutput)
{
    const size_t maxOut = 1 << 20;
    const std::string bomb = Deflated(std::string(64 << 20, '\0'), 15);
    ASSERT_FALSE(bomb.empty());
    ASSERT_LT(bomb.size(), 128u << 10);
    std::string out = "untouched";
    {
        // The bomb is built before this scope, so the 64 MiB string it was packed from is not
        // counted.
        const AllocationTracker tracker;
        EXPECT_FALSE(CZipUtil::zlibUncompress(bomb, out, maxOut));
        EXPECT_LT(tracker.largest(), maxOut / 4);
    }
    EXPECT_EQ(out, "untouched");

    // The tracker does see the output buffer of a stream that fits.
    const std::string fits = Deflated(std::string(maxOut, '\0'), 15);
    {
        const AllocationTracker tracker;
        ASSERT_TRUE(CZipUtil::zlibUncompress(fits, out, maxOut));
        EXPECT_GE(tracker.largest(), maxOut);
        // The 64 spare bytes allow for a terminator and rounding. A buffer that overshot the bound
        // by more while growing would fail here.
        EXPECT_LE(tracker.largest(), maxOut + 64);
    }
    EXPECT_EQ(out.size(), maxOut);
}

TEST(ZipUtil, TruncatedStreamsAreRefused)
{
    const std::string stream = CZipUtil::zlibCompress(MixedData(5000));
    // Tries each proper prefix, from the empty one to the one that lacks only the last checksum
    // byte.
    for (size_t length = 0; length < stream.size(); ++length) {
        std::string out = "untouched";
        ASSERT_FALSE(CZipUtil::zlibUncompress(stream.substr(0, length), out, 1 << 20)) << length;
        ASSERT_EQ(out, "untouched");
    }
}

TEST(ZipUtil, MalformedStreamsAreRefused)
{
    const std::string data = MixedData(5000);
    const std::string stream = CZipUtil::zlibCompress(data);
    ASSERT_FALSE(stream.empty());
    struct Case {
        const char* label;
        std::string stream;
    };
    std::vector<Case> cases = {
        {"trailing byte", stream + std::string(1, '\0')},
        {"trailing text", stream + "junk"},
        {"two streams", stream + stream},
        {"gzip format", Deflated(data, 31)},
        {"raw deflate", Deflated(data, -15)},
        {"preset dictionary", Deflated(data, 15, "dictionary")},
        {"not compressed", data},
    };
    // The positions hit both header bytes, the middle of the data and the checksum. Flipping 0x10
    // in the header changes the 16-bit value by 4096 or 16, neither a multiple of 31, so the
    // header check must fail.
    for (const size_t at : {size_t{0}, size_t{1}, stream.size() / 2, stream.size() - 1}) {
        std::string flipped = stream;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        cases.push_back({"flipped bit", flipped});
    }
    for (const Case& c : cases) {
        // An empty stream would be refused anyway, so a failed Deflated call would let its case
        // pass without testing the format.
        ASSERT_FALSE(c.stream.empty()) << c.label;
        std::string out = "untouched";
        EXPECT_FALSE(CZipUtil::zlibUncompress(c.stream, out, 1 << 20)) << c.label;
        EXPECT_EQ(out, "untouched") << c.label;
    }
}

}  // namespace

// Decoding a report too large to copy: the inflation fed piece by piece, Base64
// in pieces, hex and the cipher over their own memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Encoding.h"
#include "PayloadCipher.h"
#include "Zlib.h"

namespace {

const std::string kKey = "Str3am!k";

// Compresses well and still has structure for a corruption to break.
std::string Content(size_t size)
{
    std::string content;
    content.reserve(size);
    for (size_t i = 0; content.size() < size; ++i) {
        content += "page " + std::to_string(i) + " ";
        content.push_back(static_cast<char>((i * 7919) % 251));
    }
    content.resize(size);
    return content;
}

struct Inflated {
    bool fed = true;
    bool finished = false;
    std::string out;
    size_t calls = 0;
};

Inflated InflateInPieces(const std::string& stream, size_t piece, size_t maxOut)
{
    Inflated result;
    codec::ZlibInflater inflater(maxOut, [&result](const char* data, size_t size) {
        result.out.append(data, size);
        ++result.calls;
        return true;
    });
    for (size_t at = 0; at < stream.size() && result.fed; at += piece) {
        const size_t size = std::min(piece, stream.size() - at);
        result.fed = inflater.Feed(stream.data() + at, size);
    }
    result.finished = inflater.Finish();
    EXPECT_EQ(inflater.total(), result.out.size());
    return result;
}

TEST(ZlibInflaterTest, GivesTheWholeContentWhateverThePieces)
{
    const std::string content = Content(1 << 20);
    const std::string stream = codec::ZlibCompress(content);
    ASSERT_FALSE(stream.empty());
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, stream.size()}) {
        const Inflated inflated = InflateInPieces(stream, piece, content.size());
        EXPECT_TRUE(inflated.fed) << piece;
        EXPECT_TRUE(inflated.finished) << piece;
        EXPECT_TRUE(inflated.out == content) << piece;
        // Handed on as it comes, never as one buffer of the whole.
        EXPECT_GT(inflated.calls, 8u) << piece;
    }
}

TEST(ZlibInflaterTest, RefusesWhatZlibInflateRefuses)
{
    const std::string content = Content(300000);
    const std::string stream = codec::ZlibCompress(content);
    std::string corrupt = stream;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    const struct {
        const char* what;
        std::string stream;
        size_t maxOut;
    } cases[] = {
        {"cut in the middle", stream.substr(0, stream.size() / 2), content.size()},
        {"cut before the checksum", stream.substr(0, stream.size() - 2), content.size()},
        {"a byte after its end", stream + "x", content.size()},
        {"a second stream after it", stream + stream, 2 * content.size()},
        {"altered in the middle", corrupt, content.size()},
        {"one byte past the bound", stream, content.size() - 1},
        {"not zlib at all", "plain text, not a stream", 1 << 20},
        {"empty", "", 1 << 20},
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{5000}, size_t{1} << 20}) {
            const Inflated inflated = InflateInPieces(c.stream, piece, c.maxOut);
            EXPECT_FALSE(inflated.finished) << c.what << ", pieces of " << piece;
            EXPECT_LE(inflated.out.size(), c.maxOut) << c.what;
            std::string whole;
            EXPECT_FALSE(codec::ZlibInflate(c.stream, whole, c.maxOut)) << c.what;
        }
    }
}

TEST(ZlibInflaterTest, ExactlyAtTheBoundIsWhole)
{
    const std::string content = Content(200000);
    const Inflated inflated = InflateInPieces(codec::ZlibCompress(content), 999, content.size());
    EXPECT_TRUE(inflated.finished);
    EXPECT_TRUE(inflated.out == content);
}

TEST(ZlibInflaterTest, AnOutputThatRefusesStopsIt)
{
    const std::string stream = codec::ZlibCompress(Content(1 << 20));
    size_t calls = 0;
    codec::ZlibInflater inflater(1 << 21, [&calls](const char*, size_t) {
        ++calls;
        return calls < 3;
    });
    EXPECT_FALSE(inflater.Feed(stream.data(), stream.size()));
    EXPECT_FALSE(inflater.Feed(stream.data(), 1));
    EXPECT_FALSE(inflater.Finish());
    EXPECT_EQ(calls, 3u);
}

TEST(Base64PiecesTest, PiecesDecodeAsTheWholeDoes)
{
    const std::string bytes = Content(100001);
    const std::string text = codec::ToBase64(bytes);
    std::string out;
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        const std::string_view part = std::string_view(text).substr(at, kPiece);
        ASSERT_TRUE(codec::AppendFromBase64(part, at + part.size() == text.size(), out)) << at;
    }
    EXPECT_TRUE(out == bytes);
}

TEST(Base64PiecesTest, RefusesPaddingBeforeTheLastPieceAndLeavesOutAsItWas)
{
    const struct {
        const char* what;
        std::string text;
        bool last;
        bool ok;
    } cases[] = {
        {"padding in the last piece", "QUI=", true, true},
        {"padding in a piece before it", "QUI=", false, false},
        {"a length not a multiple of 4",
         "QUJD"
         "QQ",
         true, false},
        {"a character outside the alphabet", "QU-D", false, false},
        {"padding inside the last piece", "QQ==QUJD", true, false},
    };
    for (const auto& c : cases) {
        std::string out = "kept";
        EXPECT_EQ(codec::AppendFromBase64(c.text, c.last, out), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(out, "kept") << c.what;
        }
    }
}

TEST(HexInPlaceTest, WritesTheBytesOverTheFirstHalf)
{
    std::string text = "00ff7Fa1";
    ASSERT_TRUE(codec::FromHexInPlace(&text[0], text.size()));
    EXPECT_EQ(text.substr(0, 4), std::string("\x00\xff\x7f\xa1", 4));
    for (std::string bad : {std::string("abc"), std::string("0g"), std::string("00 1")}) {
        EXPECT_FALSE(codec::FromHexInPlace(&bad[0], bad.size())) << bad;
    }
}

TEST(OpenPayloadInPlaceTest, OpensWhatSealPayloadSealsAndWipesWhatDoesNotVerify)
{
    const std::string plain = Content(70000);
    std::string cipher;
    ASSERT_TRUE(codec::SealPayload(kKey, plain, cipher));

    std::string opened = cipher;
    size_t offset = 0;
    size_t size = 0;
    ASSERT_TRUE(codec::OpenPayloadInPlace(kKey, &opened[0], opened.size(), offset, size));
    EXPECT_TRUE(opened.substr(offset, size) == plain);

    std::string altered = cipher;
    altered[altered.size() - 1] = static_cast<char>(altered[altered.size() - 1] ^ 1);
    const struct {
        const char* what;
        std::string cipher;
        std::string key;
    } refused[] = {
        {"another key", cipher, "0therK3y"},
        {"an altered tag", altered, kKey},
    };
    for (const auto& c : refused) {
        std::string memory = c.cipher;
        EXPECT_FALSE(codec::OpenPayloadInPlace(c.key, &memory[0], memory.size(), offset, size))
            << c.what;
        // What would have been the plain text is wiped, not left half open.
        const std::string body = memory.substr(13, memory.size() - 29);
        EXPECT_EQ(std::count(body.begin(), body.end(), '\0'), static_cast<long>(body.size()))
            << c.what;
    }
    std::string tooShort(28, '\x01');
    EXPECT_FALSE(codec::OpenPayloadInPlace(kKey, &tooShort[0], tooShort.size(), offset, size));
}

}  // namespace

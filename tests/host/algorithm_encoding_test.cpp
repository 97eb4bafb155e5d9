/*
 * Checks the hex and Base64 conversions of CAlgorithmUtil in both directions. Published vectors
 * fix the exact output, strings of all byte values prove that nothing is lost on the way back, and
 * lists of malformed text must be refused. The decoders report success by their return value and
 * write to an output string, which is preset so that both a missing write and an unwanted one
 * show.
 */
#include <string>

#include <gtest/gtest.h>

#include "zubUtil/AlgorithmUtil.h"

using zub::CAlgorithmUtil;

namespace {

// The hex form is kept in capitals as the standard prints it; Lower gives the form toHex writes.
struct Vector {
    std::string bytes;
    std::string base16;
    std::string base64;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "66", "Zg=="},
    {"fo", "666F", "Zm8="},
    {"foo", "666F6F", "Zm9v"},
    {"foob", "666F6F62", "Zm9vYg=="},
    {"fooba", "666F6F6261", "Zm9vYmE="},
    {"foobar", "666F6F626172", "Zm9vYmFy"},
};

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string AllBytes()
{
    std::string bytes;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes;
}

TEST(Hex, Rfc4648Vectors)
{
    for (const Vector& v : kRfc4648) {
        EXPECT_EQ(CAlgorithmUtil::toHex(v.bytes), Lower(v.base16)) << v.bytes;
        // The preset matters for the empty vector: decoding "" must succeed and clear the string,
        // not leave it alone.
        std::string out = "untouched";
        ASSERT_TRUE(CAlgorithmUtil::fromHex(v.base16, out)) << v.base16;
        EXPECT_EQ(out, v.bytes);
        // Decoding takes both cases, although encoding gives only small letters.
        ASSERT_TRUE(CAlgorithmUtil::fromHex(Lower(v.base16), out)) << v.base16;
        EXPECT_EQ(out, v.bytes);
    }
}

TEST(Hex, EveryByteRoundTrips)
{
    const std::string bytes = AllBytes();
    const std::string hex = CAlgorithmUtil::toHex(bytes);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    std::string out;
    ASSERT_TRUE(CAlgorithmUtil::fromHex(hex, out));
    EXPECT_EQ(out, bytes);
}

TEST(Hex, MalformedInputIsRefusedAndOutUntouched)
{
    // Odd lengths, letters beyond f, blanks, a 0x prefix and a sign are all refused, so the
    // decoder may not be as lenient as strtol. The explicit length 2 keeps the zero byte in the
    // last case.
    const std::string cases[] = {
        "0",   "abc",  "zz",   "0g", "g0",       " 00",
        "00 ", "0x00", "00\n", "+1", "\xff\xff", std::string("0\0", 2),
    };
    for (const std::string& text : cases) {
        std::string out = "untouched";
        EXPECT_FALSE(CAlgorithmUtil::fromHex(text, out)) << '"' << text << '"';
        EXPECT_EQ(out, "untouched") << '"' << text << '"';
    }
}

TEST(Base64, Rfc4648Vectors)
{
    for (const Vector& v : kRfc4648) {
        EXPECT_EQ(CAlgorithmUtil::toBase64(v.bytes), v.base64) << v.bytes;
        std::string out = "untouched";
        ASSERT_TRUE(CAlgorithmUtil::fromBase64(v.base64, out)) << v.base64;
        EXPECT_EQ(out, v.bytes);
    }
}

TEST(Base64, EveryByteRoundTripsOnOneLine)
{
    const std::string bytes = AllBytes() + AllBytes();
    const std::string text = CAlgorithmUtil::toBase64(bytes);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // Each started group of three bytes gives four characters: 512 bytes make 171 groups and 684
    // characters, the last group padded.
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    // These bytes split into the six-bit values 62, 63, 62, 63, the two whose characters differ in
    // the URL-safe alphabet.
    EXPECT_EQ(CAlgorithmUtil::toBase64("\xfb\xff\xbf"), "+/+/");
    std::string out;
    ASSERT_TRUE(CAlgorithmUtil::fromBase64(text, out));
    EXPECT_EQ(out, bytes);
}

TEST(Base64, MalformedInputIsRefusedAndOutUntouched)
{
    // Covers missing, surplus and misplaced padding, text after the padding, white space anywhere,
    // the URL-safe characters - and _, and bytes outside ASCII or equal to zero.
    const std::string cases[] = {
        "Z",
        "Zg",
        "Zg=",
        "Zg===",
        "Zm9vY",
        "Z===",
        "====",
        "Zg=a",
        "Zm=v",
        "Zg==Zm9v",
        "Zm9v\n",
        "Zm9v Zm9v",
        "Zm9-",
        "Zm9_",
        " Zm9v",
        "Zm9v ",
        "Zm\r\n9v",
        "Zm9\xff",
        std::string("Zm9\0", 4),
    };
    for (const std::string& text : cases) {
        std::string out = "untouched";
        EXPECT_FALSE(CAlgorithmUtil::fromBase64(text, out)) << '"' << text << '"';
        EXPECT_EQ(out, "untouched") << '"' << text << '"';
    }
}

}  // namespace

/*
 * Pins the exact bytes BuildPostEnvelope writes around its data: key order, the absence of spaces
 * and the form of the escapes are part of the expected text.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>

#include "ContractTest.h"
#include "PostEnvelope.h"

namespace {

TEST(PostEnvelopeTest, EmptyDataGivesTheSmallestEnvelope)
{
    // Starts filled, which shows that the envelope is replaced and not appended to.
    std::string envelope = "previous";
    ASSERT_TRUE(BuildPostEnvelope("", envelope));
    EXPECT_EQ(envelope, R"({"version":1,"data":""})");
    EXPECT_EQ(envelope.size(), 23u);
}

TEST(PostEnvelopeTest, HexDataStandsAsItIs)
{
    std::string envelope;
    ASSERT_TRUE(BuildPostEnvelope("01ab9f", envelope));
    EXPECT_EQ(envelope, R"({"version":1,"data":"01ab9f"})");
}

TEST(PostEnvelopeTest, EscapesWhatJsonRequires)
{
    struct Case {
        std::string data;
        std::string expected;
    } const cases[] = {
        {"a\"b", R"({"version":1,"data":"a\"b"})"},
        {"a\\b", R"({"version":1,"data":"a\\b"})"},
        {"line\nnext\ttab\r", R"({"version":1,"data":"line\nnext\ttab\r"})"},
        {std::string("nul\0x\x01\x1f", 7), R"({"version":1,"data":"nul\u0000x\u0001\u001F"})"},
    };
    for (const Case& c : cases) {
        std::string envelope;
        ASSERT_TRUE(BuildPostEnvelope(c.data, envelope));
        EXPECT_EQ(envelope, c.expected);

        rapidjson::Document parsed;
        parsed.Parse<rapidjson::kParseValidateEncodingFlag>(envelope.c_str(), envelope.size());
        ASSERT_FALSE(parsed.HasParseError()) << envelope;
        // Reads the string with its length, because one case has a nul in the middle, where a
        // plain C string would end and hide the characters after it.
        EXPECT_EQ(std::string(parsed["data"].GetString(), parsed["data"].GetStringLength()),
                  c.data);
    }
}

}  // namespace

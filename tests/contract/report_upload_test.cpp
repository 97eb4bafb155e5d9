/*
 * Checks the two steps of an upload against the recording fake host: sealing a record into hex,
 * and posting a finished buffer. Each test calls CReportError, then compares the outcome with what
 * the fake cipher predicts and with the arguments the fake recorded. Text placed in the out string
 * beforehand shows whether a call wrote to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "ContractTest.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

class EncryptPostBufferTest : public ContractTest {};

TEST_F(EncryptPostBufferTest, HexOfTheCipherTextWithTheConfiguredKey)
{
    std::string hex = "previous";
    ASSERT_TRUE(CReportError::EncryptPostBuffer("{\"a\":1}", hex));
    EXPECT_EQ(hex, FakeSealedHex("{\"a\":1}"));

    const auto calls = Fake().CallsTo("xxAesEncrypt");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], kPayloadKey);
    EXPECT_EQ(calls[0].args[1], "{\"a\":1}");
    EXPECT_EQ(calls[0].args[2], "") << "the cipher gets an empty out string";
}

TEST_F(EncryptPostBufferTest, EmptyPlainTextStillGoesToTheCipher)
{
    // The plain cipher gives an empty text for it, the padded one refuses it.
    std::string hex = "previous";
    std::string cipher;
    // FakeSeal records no call, so the count below is made up of the library's own calls.
    const bool sealed = FakeSeal("", cipher);
    EXPECT_EQ(CReportError::EncryptPostBuffer("", hex), sealed);
    EXPECT_EQ(hex, sealed ? FakeHex(cipher) : "previous");
    EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), 1u);

    // This makes both cipher modes refuse. The recordings are not cleared, hence the count of 2 at
    // the end.
    Fake().cipherRefuses = true;
    hex = "previous";
    EXPECT_FALSE(CReportError::EncryptPostBuffer("", hex));
    EXPECT_EQ(hex, "previous");
    EXPECT_EQ(Fake().CountOf("xxAesEncrypt"), 2u);
}

TEST_F(EncryptPostBufferTest, RefusalLeavesTheOutStringAsItWas)
{
    Fake().cipherRefuses = true;
    std::string hex = "keep me";
    EXPECT_FALSE(CReportError::EncryptPostBuffer("record", hex));
    EXPECT_EQ(hex, "keep me");
}

class SendPostBufferTest : public ContractTest {};

TEST_F(SendPostBufferTest, EmptyBufferNeverReachesTheClient)
{
    EXPECT_FALSE(CReportError::SendPostBufferToUpdate(""));
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
}

TEST_F(SendPostBufferTest, PostsTheBufferUnchangedAndReturnsTheClientsResult)
{
    for (const bool clientResult : {true, false}) {
        // Without this the second round would find two posts and fail the size check.
        Fake().ClearRecordings();
        Fake().httpResult = clientResult;
        // Neither JSON nor hex, and with a quote and a newline, so any escaping or wrapping would
        // show.
        const std::string body = "not even an envelope \"\n";
        EXPECT_EQ(CReportError::SendPostBufferToUpdate(body), clientResult);

        const auto posts = Fake().CallsTo("HttpPost");
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].args[0], kUrl);
        EXPECT_EQ(posts[0].args[1], body);
        EXPECT_EQ(posts[0].args[2], "30000");
        EXPECT_EQ(posts[0].args[3], "1");
        EXPECT_EQ(posts[0].args[4], "1");
        EXPECT_EQ(posts[0].args[5], "") << "the client gets an empty response string";
    }
}

}  // namespace

/*
 * Sets up the fake host around each contract test and turns a recorded post back into the record
 * it carries. PostedRecord passes the body from PostedBody to RecordOf, which checks the envelope
 * and opens the hex in its second member. A missing post or an unusable envelope fails the test
 * and yields an empty text.
 */
#include "ContractTest.h"

#include <rapidjson/document.h>

void ContractTest::SetUp()
{
    // Reset reads the two presence flags, so they are set before it.
    Fake().configPresent = true;
    Fake().monitorPresent = false;
    Fake().appDir = m_appDir.path();
    Fake().Reset();
    WriteReportSettings(std::string("server = ") + kServer + "\npayload_key = " + kPayloadKey +
                        "\n");
}

void ContractTest::TearDown()
{
    Fake().configPresent = true;
    Fake().monitorPresent = false;
    Fake().Reset();
}

void ContractTest::WriteReportSettings(const std::string& text)
{
    m_appDir.write("conf/report.conf", text);
}

std::string ContractTest::RecordOf(const std::string& envelope)
{
    rapidjson::Document document;
    document.Parse(envelope.c_str(), envelope.size());
    EXPECT_FALSE(document.HasParseError()) << envelope;
    // The check above does not return, so the parse error is tested again. Exactly two members
    // make the step from the first to the second valid.
    if (document.HasParseError() || !document.IsObject() || document.MemberCount() != 2) {
        ADD_FAILURE() << "not an envelope: " << envelope;
        return {};
    }
    const auto version = document.MemberBegin();
    const auto data = version + 1;
    EXPECT_STREQ(version->name.GetString(), "version");
    EXPECT_TRUE(version->value.IsInt() && version->value.GetInt() == 1);
    EXPECT_STREQ(data->name.GetString(), "data");
    if (!data->value.IsString()) {
        ADD_FAILURE() << "data is not a string: " << envelope;
        return {};
    }
    return FakeOpenHex(std::string(data->value.GetString(), data->value.GetStringLength()));
}

std::string ContractTest::PostedBody(size_t index)
{
    const auto posts = Fake().CallsTo("HttpPost");
    if (index >= posts.size()) {
        ADD_FAILURE() << "only " << posts.size() << " posts";
        return {};
    }
    return posts[index].args[1];
}

std::string ContractTest::PostedRecord(size_t index)
{
    return RecordOf(PostedBody(index));
}

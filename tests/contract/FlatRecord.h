#pragma once

#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdint>
#include <string>
#include <vector>

// One member of a flat JSON record, in serialised order.
struct FlatMember {
    std::string name;
    enum Kind { kString, kInt, kOther } kind = kOther;
    std::string text;    // kString
    int64_t number = 0;  // kInt
};

// The members of a record as a strict parser reads them (valid UTF-8, nothing
// after the object). Fails the test when the text is not a flat JSON object.
inline std::vector<FlatMember> ParseFlatRecord(const std::string& json)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        ADD_FAILURE() << "not a JSON object ("
                      << rapidjson::GetParseError_En(document.GetParseError()) << "): " << json;
        return {};
    }
    std::vector<FlatMember> members;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        FlatMember member;
        member.name.assign(it->name.GetString(), it->name.GetStringLength());
        if (it->value.IsString()) {
            member.kind = FlatMember::kString;
            member.text.assign(it->value.GetString(), it->value.GetStringLength());
        } else if (it->value.IsInt64()) {
            member.kind = FlatMember::kInt;
            member.number = it->value.GetInt64();
        } else {
            ADD_FAILURE() << "member " << member.name << " is neither string nor integer: " << json;
        }
        members.push_back(member);
    }
    return members;
}

inline std::vector<std::string> MemberNames(const std::vector<FlatMember>& members)
{
    std::vector<std::string> names;
    for (const FlatMember& member : members) {
        names.push_back(member.name);
    }
    return names;
}

// The string member called name; fails the test when there is none.
inline std::string StringMember(const std::vector<FlatMember>& members, const std::string& name)
{
    for (const FlatMember& member : members) {
        if (member.name == name) {
            EXPECT_EQ(member.kind, FlatMember::kString) << name << " is not a string";
            return member.text;
        }
    }
    ADD_FAILURE() << "no member " << name;
    return {};
}

#pragma once

#include <rapidjson/document.h>

#include <string>

#include "zubUtil/AlgorithmUtil.h"

// Reading back what the library posted: envelope, hex, cipher, record.

inline rapidjson::Document ParseStrictJson(const std::string& json)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    return document;
}

// The "data" text of a {"version":1,"data":...} envelope; empty when body is
// no such envelope.
inline std::string EnvelopeDataOf(const std::string& body)
{
    const rapidjson::Document envelope = ParseStrictJson(body);
    if (envelope.HasParseError() || !envelope.IsObject() || envelope.MemberCount() != 2 ||
        !envelope.HasMember("version") || !envelope["version"].IsInt() ||
        envelope["version"].GetInt() != 1 || !envelope.HasMember("data") ||
        !envelope["data"].IsString()) {
        return {};
    }
    return {envelope["data"].GetString(), envelope["data"].GetStringLength()};
}

// The plain record behind a hex text, through the real payload cipher; empty
// when it does not decrypt.
inline std::string DecryptHex(const std::string& hex, const std::string& payloadKey)
{
    std::string cipher;
    if (hex.empty() || !zub::CAlgorithmUtil::fromHex(hex, cipher)) {
        return {};
    }
    std::string plain;
    if (!zub::CAlgorithmUtil::xxAesDecrypt(payloadKey, cipher, plain)) {
        return {};
    }
    return plain;
}

// The text of a string member; empty when there is none.
inline std::string StringMember(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) {
        return {};
    }
    return {object[name].GetString(), object[name].GetStringLength()};
}

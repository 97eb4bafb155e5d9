/*
 * Reads a file-report record back for tests and makes test content that does not compress. The
 * parser walks the JSON members in their fixed order, collects the strings by position, then
 * decodes "logdata" from Base64 and inflates it. The first mismatch adds a test failure and
 * returns early, with valid still false.
 */
#include "FileReportRecord.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <random>

#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

// The order is part of the check, and the positions are used as indexes further down: 6 is
// "base64", 10 is "logdata". A change here must be carried over to those reads.
constexpr const char* kMemberNames[] = {"app_name",  "client_ip", "cur_version", "type",
                                        "file_type", "logfile",   "base64",      "vm_id",
                                        "uuid",      "compress",  "logdata"};

std::string StringOf(const rapidjson::Value& value)
{
    // Taking the length from the value keeps text after an embedded NUL.
    return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace

FileReportRecord ParseFileReportRecord(const std::string& record, size_t maxContent)
{
    FileReportRecord parsed;
    rapidjson::Document document;
    document.Parse(record.c_str(), record.size());
    if (document.HasParseError() || !document.IsObject()) {
        // ADD_FAILURE does not leave the function, so each failure needs its own return.
        ADD_FAILURE() << "not a JSON object: " << record.substr(0, 200);
        return parsed;
    }
    constexpr size_t kMembers = sizeof(kMemberNames) / sizeof(kMemberNames[0]);
    // Checked before the loop, since index runs over kMemberNames and values, which have exactly
    // this many entries.
    if (document.MemberCount() != kMembers) {
        ADD_FAILURE() << "file report with " << document.MemberCount() << " members";
        return parsed;
    }
    std::string values[kMembers];
    size_t index = 0;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member, ++index) {
        const std::string name = StringOf(member->name);
        if (name != kMemberNames[index]) {
            ADD_FAILURE() << "member " << index << " is \"" << name << "\", expected \""
                          << kMemberNames[index] << "\"";
            return parsed;
        }
        // The one member that is a number; its slot in values stays empty.
        if (name == "base64") {
            if (!member->value.IsInt() || member->value.GetInt() != 1) {
                ADD_FAILURE() << "\"base64\" is not the number 1";
                return parsed;
            }
            continue;
        }
        if (!member->value.IsString()) {
            ADD_FAILURE() << "\"" << name << "\" is not a string";
            return parsed;
        }
        values[index] = StringOf(member->value);
    }

    std::string compressed;
    if (!zub::CAlgorithmUtil::fromBase64(values[10], compressed)) {
        ADD_FAILURE() << "\"logdata\" is not Base64";
        return parsed;
    }
    if (!zub::CZipUtil::zlibUncompress(compressed, parsed.content, maxContent)) {
        ADD_FAILURE() << "\"logdata\" is not a zlib stream";
        return parsed;
    }
    parsed.appName = values[0];
    parsed.clientIp = values[1];
    parsed.curVersion = values[2];
    parsed.type = values[3];
    parsed.fileType = values[4];
    parsed.logfile = values[5];
    parsed.vmId = values[7];
    parsed.uuid = values[8];
    parsed.compress = values[9];
    // Set last, after each check has passed. A failed inflation returns before the other fields
    // are filled.
    parsed.valid = true;
    return parsed;
}

std::string IncompressibleBytes(size_t size, unsigned seed)
{
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

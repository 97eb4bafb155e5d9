#pragma once

#include <cstdint>
#include <string>

#include <rapidjson/document.h>

// A flat JSON object whose members serialise compactly in the order they were
// added. Every report record and the envelope are built with it.
class JsonRecord {
public:
    JsonRecord();

    void AddString(const char* name, const std::string& value);
    void AddInt(const char* name, int64_t value);

    // On false, out is untouched.
    bool SerializeTo(std::string& out) const;

private:
    rapidjson::Document m_document;
    size_t m_textLength = 0;  // names and string values, to size the output once
};

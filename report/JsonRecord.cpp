#include "JsonRecord.h"

#include <limits>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

JsonRecord::JsonRecord() { m_document.SetObject(); }

void JsonRecord::AddString(const char* name, const std::string& value)
{
    if (value.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
        throw std::length_error("JSON string too long");
    }
    auto& allocator = m_document.GetAllocator();
    m_document.AddMember(rapidjson::StringRef(name),
                         rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()),
                                          allocator),
                         allocator);
}

void JsonRecord::AddInt(const char* name, int64_t value)
{
    m_document.AddMember(rapidjson::StringRef(name), rapidjson::Value(value),
                         m_document.GetAllocator());
}

bool JsonRecord::SerializeTo(std::string& out) const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!m_document.Accept(writer)) {
        return false;
    }
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

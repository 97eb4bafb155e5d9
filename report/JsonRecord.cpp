/*
 * Builds a JSON object in a rapidjson document and keeps a running estimate of its serialised
 * length, from which the output buffer is sized.
 */
#include "JsonRecord.h"

#include <limits>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

JsonRecord::JsonRecord()
{
    // A new document is null, and members can be added only to an object.
    m_document.SetObject();
}

namespace {

rapidjson::SizeType JsonLength(const std::string& value)
{
    // SizeType can be narrower than size_t; a plain cast would silently shorten the text.
    if (value.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
        throw std::length_error("JSON string too long");
    }
    return static_cast<rapidjson::SizeType>(value.size());
}

// Room for the punctuation around one member.
constexpr size_t kMemberOverhead = 8;

}  // namespace

void JsonRecord::AddString(const char* name, const std::string& value)
{
    const rapidjson::SizeType length = JsonLength(value);
    m_textLength += std::char_traits<char>::length(name) + value.size() + kMemberOverhead;
    auto& allocator = m_document.GetAllocator();
    // StringRef keeps only the pointer, so name must outlive the record, as a literal does. The
    // value is copied.
    m_document.AddMember(rapidjson::StringRef(name),
                         rapidjson::Value(value.data(), length, allocator), allocator);
}

void JsonRecord::AddInt(const char* name, int64_t value)
{
    // 20 is the longest int64_t text: a minus sign and 19 digits.
    m_textLength += std::char_traits<char>::length(name) + 20 + kMemberOverhead;
    m_document.AddMember(rapidjson::StringRef(name), rapidjson::Value(value),
                         m_document.GetAllocator());
}

bool JsonRecord::SerializeTo(std::string& out) const
{
    rapidjson::StringBuffer buffer;
    // One allocation for texts without escapes; escapes grow it as needed.
    buffer.Reserve(m_textLength + 2);
    // For {"type":"log"} the estimate is 4 + 3 + 8, plus 2 for the braces: 17 bytes for a text of
    // 14.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    if (!m_document.Accept(writer)) {
        return false;
    }
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

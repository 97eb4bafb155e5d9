#include "JsonRecord.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

void* ThrowingJsonAllocator::Malloc(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* ThrowingJsonAllocator::Realloc(void* originalPtr, size_t /*originalSize*/, size_t newSize)
{
    if (newSize == 0) {
        std::free(originalPtr);
        return nullptr;
    }
    // On failure the original block stays with its owner, who frees it.
    void* memory = std::realloc(originalPtr, newSize);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void ThrowingJsonAllocator::Free(void* ptr)
{
    std::free(ptr);
}

JsonRecord::JsonRecord()
    : m_pool(m_firstChunk, sizeof m_firstChunk, kLaterChunkSize, &m_chunkAllocator),
      m_document(rapidjson::kObjectType, &m_pool)
{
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
    m_document.AddMember(rapidjson::StringRef(name),
                         JsonDocument::ValueType(value.data(), length, allocator), allocator);
}

void JsonRecord::AddInt(const char* name, int64_t value)
{
    m_textLength += std::char_traits<char>::length(name) + 20 + kMemberOverhead;
    m_document.AddMember(rapidjson::StringRef(name), JsonDocument::ValueType(value),
                         m_document.GetAllocator());
}

bool JsonRecord::SerializeTo(std::string& out) const
{
    using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingJsonAllocator>;
    Buffer buffer;
    // One allocation for texts without escapes; escapes grow it as needed.
    buffer.Reserve(m_textLength + 2);
    rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingJsonAllocator> writer(
        buffer);
    if (!m_document.Accept(writer)) {
        return false;
    }
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

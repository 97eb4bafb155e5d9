#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

// The C allocator, reporting failure with std::bad_alloc. RapidJSON writes
// through whatever pointer its allocator returns, a null one included, so a
// failed allocation must never come back to it.
class ThrowingJsonAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size);
    void* Realloc(void* originalPtr, size_t originalSize, size_t newSize);
    static void Free(void* ptr);
};

using JsonPool = rapidjson::MemoryPoolAllocator<ThrowingJsonAllocator>;
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, ThrowingJsonAllocator>;

// A flat JSON object whose members serialise compactly in the order they were
// added. Every report record and the envelope are built with it.
class JsonRecord {
public:
    JsonRecord();
    JsonRecord(const JsonRecord&) = delete;
    JsonRecord& operator=(const JsonRecord&) = delete;

    void AddString(const char* name, const std::string& value);
    void AddInt(const char* name, int64_t value);

    // On false, out is untouched.
    bool SerializeTo(std::string& out) const;

private:
    // A record's members and short values fit in the first chunk, inside the
    // object: only a long value takes memory from the heap.
    static constexpr size_t kFirstChunkSize = 2048;
    static constexpr size_t kLaterChunkSize = 8192;

    alignas(std::max_align_t) unsigned char m_firstChunk[kFirstChunkSize];
    ThrowingJsonAllocator m_chunkAllocator;
    JsonPool m_pool;
    JsonDocument m_document;
    size_t m_textLength = 0;  // names and string values, to size the output once
};

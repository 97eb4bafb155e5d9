#pragma once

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

using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>,
                               rapidjson::MemoryPoolAllocator<ThrowingJsonAllocator>,
                               ThrowingJsonAllocator>;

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
    JsonDocument m_document;
    size_t m_textLength = 0;  // names and string values, to size the output once
};

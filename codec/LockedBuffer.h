// Memory for a secret: its own pages, locked in RAM where the limit allows
// (mlock), left out of core dumps (MADV_DONTDUMP) and empty in a forked
// child (MADV_WIPEONFORK); wiped and unlocked when it goes.
#pragma once

#include <cstddef>
#include <string_view>

namespace codec {

class LockedBuffer {
public:
    LockedBuffer() = default;
    // size bytes, zeroed; empty when no memory could be had.
    explicit LockedBuffer(size_t size);
    ~LockedBuffer();
    LockedBuffer(LockedBuffer&& other) noexcept;
    LockedBuffer& operator=(LockedBuffer&& other) noexcept;
    LockedBuffer(const LockedBuffer&) = delete;
    LockedBuffer& operator=(const LockedBuffer&) = delete;

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_data == nullptr; }
    // Whether the pages are locked in RAM (mlock may be refused).
    bool locked() const { return m_locked; }
    // Whether a forked child finds the pages zeroed (the kernel may not
    // offer it).
    bool wipedOnFork() const { return m_wipedOnFork; }

private:
    void Release();

    unsigned char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_mapped = 0;
    bool m_locked = false;
    bool m_wipedOnFork = false;
};

// A secret text (a payload key, a token) held in a LockedBuffer: the one copy
// of it that stays in memory.
class SecretText {
public:
    SecretText() = default;
    // False, and empty, when no locked memory could be had.
    bool Assign(std::string_view text);
    std::string_view view() const;
    bool empty() const { return m_size == 0; }
    // Wipes the text now; the memory goes with the object.
    void Clear();

private:
    LockedBuffer m_buffer;
    size_t m_size = 0;
};

}  // namespace codec

#include "LockedBuffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace codec {
namespace {

size_t PageRounded(size_t size)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
    return (size + unit - 1) / unit * unit;
}

}  // namespace

LockedBuffer::LockedBuffer(size_t size)
{
    if (size == 0) {
        return;
    }
    const size_t mapped = PageRounded(size);
    void* memory =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    m_data = static_cast<unsigned char*>(memory);
    m_size = size;
    m_mapped = mapped;
    // Each only where the kernel and the limits allow it; the memory serves
    // either way.
    m_locked = ::mlock(memory, mapped) == 0;
    ::madvise(memory, mapped, MADV_DONTDUMP);
    m_wipedOnFork = ::madvise(memory, mapped, MADV_WIPEONFORK) == 0;
}

LockedBuffer::~LockedBuffer()
{
    Release();
}

LockedBuffer::LockedBuffer(LockedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0)),
      m_locked(std::exchange(other.m_locked, false)),
      m_wipedOnFork(std::exchange(other.m_wipedOnFork, false))
{
}

LockedBuffer& LockedBuffer::operator=(LockedBuffer&& other) noexcept
{
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
        m_locked = std::exchange(other.m_locked, false);
        m_wipedOnFork = std::exchange(other.m_wipedOnFork, false);
    }
    return *this;
}

void LockedBuffer::Release()
{
    if (m_data == nullptr) {
        return;
    }
    OPENSSL_cleanse(m_data, m_mapped);
    if (m_locked) {
        ::munlock(m_data, m_mapped);
    }
    ::munmap(m_data, m_mapped);
    m_data = nullptr;
    m_size = 0;
    m_mapped = 0;
    m_locked = false;
    m_wipedOnFork = false;
}

bool SecretText::Assign(std::string_view text)
{
    Clear();
    if (text.empty()) {
        return true;
    }
    if (m_buffer.size() < text.size()) {
        m_buffer = LockedBuffer(text.size());
        if (m_buffer.empty()) {
            return false;
        }
    }
    std::copy(text.begin(), text.end(), m_buffer.data());
    m_size = text.size();
    return true;
}

std::string_view SecretText::view() const
{
    if (m_size == 0) {
        return {};
    }
    return {reinterpret_cast<const char*>(m_buffer.data()), m_size};
}

void SecretText::Clear()
{
    if (!m_buffer.empty()) {
        OPENSSL_cleanse(m_buffer.data(), m_buffer.size());
    }
    m_size = 0;
}

}  // namespace codec

/*
 * Maintains a linear-probing hash index that doubles as it fills, and supplies hashes for its
 * keys. Insert grows the table first when needed, then Place takes the first free slot.
 */
#include "RowIndex.h"

namespace store {

void RowIndex::Insert(uint64_t hash, size_t row)
{
    // The 33rd insert into 64 slots gives 66 > 64 and doubles the table. The free slots this keeps
    // are what end the probing loops.
    if (2 * (m_used + 1) > m_slots.size()) {
        Grow();
    }
    Place({hash, row});
    ++m_used;
}

void RowIndex::Grow()
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(old.empty() ? 64 : 2 * old.size(), Slot());
    // Slots depend on the mask, so each entry is placed again: hash 70 starts at 6 of 64 but at 70
    // of 128.
    for (const Slot& slot : old) {
        if (slot.row != kNone) {
            Place(slot);
        }
    }
}

void RowIndex::Place(const Slot& slot)
{
    const size_t mask = m_slots.size() - 1;
    size_t at = slot.hash & mask;
    while (m_slots[at].row != kNone) {
        at = (at + 1) & mask;
    }
    m_slots[at] = slot;
}

namespace {

// splitmix64's finaliser: every bit of the input moves the low bits that
// the index probes with.
uint64_t Avalanche(uint64_t value)
{
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

}  // namespace

uint64_t HashText(std::string_view first, std::string_view second)
{
    uint64_t hash = 14695981039346656037ULL;
    for (const std::string_view part : {first, second}) {
        for (const char c : part) {
            // Without the cast, a signed char above 127 would sign-extend and flip the high bits
            // too.
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
    }
    return Avalanche(hash);
}

uint64_t HashNumber(uint64_t hash, uint64_t number)
{
    return Avalanche(hash ^ (number + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2)));
}

}  // namespace store

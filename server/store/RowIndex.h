#pragma once

// Rows of a table found by a hash of their key, in one flat vector.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace store {

// Which row holds a key: open addressing over a flat vector of (hash, row)
// slots, so that folding a batch allocates per batch rather than per row.
// The caller keeps the keys (in its rows) and says whether a row's key is
// the one looked for.
class RowIndex {
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The row whose key hashes to hash and for which same(row) holds, or kNone.
    template <typename Same>
    size_t Find(uint64_t hash, const Same& same) const
    {
        if (m_slots.empty()) {
            return kNone;
        }
        const size_t mask = m_slots.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = m_slots[at];
            if (slot.row == kNone) {
                return kNone;
            }
            if (slot.hash == hash && same(slot.row)) {
                return slot.row;
            }
        }
    }

    // Records row under hash; its key must not be there yet.
    void Insert(uint64_t hash, size_t row);

    // The row Find finds; otherwise fresh, recorded under hash (the caller
    // then adds that row).
    template <typename Same>
    size_t FindOrInsert(uint64_t hash, const Same& same, size_t fresh)
    {
        const size_t found = Find(hash, same);
        if (found != kNone) {
            return found;
        }
        Insert(hash, fresh);
        return fresh;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        size_t row = kNone;
    };
    void Grow();
    void Place(const Slot& slot);

    std::vector<Slot> m_slots;  // a power of two, at most half used
    size_t m_used = 0;
};

// FNV-1a over the bytes of first, then of second: a key in two parts
// hashes as the two joined.
uint64_t HashText(std::string_view first, std::string_view second = std::string_view());
// Mixes a number into a hash (for keys of several parts).
uint64_t HashNumber(uint64_t hash, uint64_t number);

}  // namespace store

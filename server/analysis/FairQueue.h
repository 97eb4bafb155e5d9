#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "Event.h"

namespace analysis {

// Core dumps waiting for a reader, taken in turn by agent address, so that
// one agent's flood waits behind itself only. Bounded: when full, a dump of
// an address with fewer waiting takes the place of the newest dump of the
// address with the most; what is put out stays unread in the store.
class FairQueue {
public:
    explicit FairQueue(size_t limit) : m_limit(limit == 0 ? 1 : limit) {}

    // False when the dump is not taken (the queue is full and its address
    // already has the most waiting). When another dump had to make room,
    // *displaced is it and displacedAny set.
    bool Push(const std::string& client, model::Event event, model::Event& displaced,
              bool& displacedAny);
    // The next address's oldest dump; false when empty.
    bool Pop(model::Event& event);

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    std::string Largest() const;

    size_t m_limit;
    size_t m_size = 0;
    std::map<std::string, std::deque<model::Event>> m_byClient;
    std::deque<std::string> m_turns;  // each address with dumps waiting, once
};

}  // namespace analysis

/*
 * Keeps the waiting events in one deque per client and serves the clients in rotation. Push gives
 * a client a place in m_turns when it has none; Pop takes the oldest event of the client in front
 * and sends that client to the back while it has more. m_size counts the events over all deques,
 * so each insertion, removal and displacement has to adjust it.
 */
#include "FairQueue.h"

#include <algorithm>

namespace analysis {

std::string FairQueue::Largest() const
{
    std::string largest;
    size_t most = 0;
    for (const auto& [client, events] : m_byClient) {
        if (events.size() > most) {
            most = events.size();
            largest = client;
        }
    }
    return largest;
}

bool FairQueue::Push(const std::string& client, model::Event event, model::Event& displaced,
                     bool& displacedAny)
{
    displacedAny = false;
    if (m_size >= m_limit) {
        const std::string largest = Largest();
        const auto own = m_byClient.find(client);
        const size_t mine = own == m_byClient.end() ? 0 : own->second.size();
        // Making room must narrow the gap: 4 against 2 ends as 3 and 3, but 3 against 2 would only
        // swap the two counts, so the push is refused.
        if (largest.empty() || largest == client || m_byClient[largest].size() <= mine + 1) {
            return false;
        }
        std::deque<model::Event>& theirs = m_byClient[largest];
        displaced = std::move(theirs.back());
        theirs.pop_back();
        displacedAny = true;
        --m_size;
    }
    std::deque<model::Event>& mine = m_byClient[client];
    if (mine.empty() && std::find(m_turns.begin(), m_turns.end(), client) == m_turns.end()) {
        m_turns.push_back(client);
    }
    mine.push_back(std::move(event));
    ++m_size;
    return true;
}

bool FairQueue::Pop(model::Event& event)
{
    while (!m_turns.empty()) {
        const std::string client = m_turns.front();
        m_turns.pop_front();
        const auto found = m_byClient.find(client);
        if (found == m_byClient.end() || found->second.empty()) {
            m_byClient.erase(client);
            continue;  // emptied by making room
        }
        event = std::move(found->second.front());
        found->second.pop_front();
        --m_size;
        if (found->second.empty()) {
            m_byClient.erase(found);
        } else {
            m_turns.push_back(client);
        }
        return true;
    }
    return false;
}

}  // namespace analysis

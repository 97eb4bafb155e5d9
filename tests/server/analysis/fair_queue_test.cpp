/*
 * Checks the order and the bound of a queue that is shared between clients. Each case is a list of
 * pushes and a limit; PushAll plays it through a new queue, drains the queue and returns the ids
 * by their fate, which the test compares with the expected lists. An id can be both accepted and
 * later displaced, so it then shows up in displaced and not in popped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FairQueue.h"

namespace {

using namespace analysis;
using namespace model;

Event Dump(int64_t id)
{
    Event event;
    event.id = id;
    event.kind = EventKind::kCoreDump;
    return event;
}

// Pushes (client, id) in order; gives the ids accepted, displaced and the
// order they come out in.
struct Outcome {
    std::vector<int64_t> refused;
    std::vector<int64_t> displaced;
    std::vector<int64_t> popped;
};

// Refusal and displacement are separate results of one Push: the return value speaks of the new
// dump, any and out of one that was already queued.
Outcome PushAll(size_t limit, const std::vector<std::pair<std::string, int64_t>>& pushes)
{
    FairQueue queue(limit);
    Outcome outcome;
    for (const auto& [client, id] : pushes) {
        Event out;
        // Reset for each push, so that out is read only when this push displaced something.
        bool any = false;
        if (!queue.Push(client, Dump(id), out, any)) {
            outcome.refused.push_back(id);
        }
        if (any) {
            outcome.displaced.push_back(out.id);
        }
        // A limit of 0 counts as 1, and the bound must hold after each push, not just at the end.
        EXPECT_LE(queue.size(), std::max<size_t>(limit, 1));
    }
    for (Event event; queue.Pop(event);) {
        outcome.popped.push_back(event.id);
    }
    EXPECT_TRUE(queue.empty());
    return outcome;
}

TEST(FairQueueTest, AddressesTakeTurnsAndAFloodMakesRoomForOthers)
{
    // In the flood case a holds 1, 2 and 3 when b pushes 4 at limit 3: 3 is displaced, and the
    // turns then give 1, 4, 2. With equal shares, a and b hold one each at limit 2, so c is
    // refused and nothing is displaced.
    const struct {
        const char* what;
        size_t limit;
        std::vector<std::pair<std::string, int64_t>> pushes;
        std::vector<int64_t> refused;
        std::vector<int64_t> displaced;
        std::vector<int64_t> popped;
    } cases[] = {
        {"one address: in order", 4, {{"a", 1}, {"a", 2}, {"a", 3}}, {}, {}, {1, 2, 3}},
        {"two addresses take turns",
         8,
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}, {"b", 5}},
         {},
         {},
         {1, 4, 2, 5, 3}},
        {"a full queue refuses the address that fills it",
         2,
         {{"a", 1}, {"a", 2}, {"a", 3}},
         {3},
         {},
         {1, 2}},
        {"another address puts out the flood's newest",
         3,
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}},
         {},
         {3},
         {1, 4, 2}},
        {"equal shares are kept", 2, {{"a", 1}, {"b", 2}, {"c", 3}}, {3}, {}, {1, 2}},
        {"a zero bound still holds one", 0, {{"a", 1}, {"a", 2}}, {2}, {}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = PushAll(c.limit, c.pushes);
        EXPECT_EQ(outcome.refused, c.refused);
        EXPECT_EQ(outcome.displaced, c.displaced);
        EXPECT_EQ(outcome.popped, c.popped);
    }
}

}  // namespace

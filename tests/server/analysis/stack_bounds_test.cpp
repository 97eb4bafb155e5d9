/*
 * Builds oversized stacks in memory, passes them through BoundStack, and checks both the bounded
 * structure and the JSON and text made from it. The checks pair each limit with its counter, so
 * that kept and omitted items add up to the input. The crashing thread must survive the cut
 * whenever there is one.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "StackBounds.h"
#include "StackFormat.h"

namespace {

using namespace analysis;

// What a hostile dump could make the reader produce: many threads, deep
// stacks, texts of pages.
CoreStack Flood(size_t threads, size_t frames, size_t textBytes, int crashing)
{
    // Thread t gets the id 100 + t, which still identifies it after others are left out. Modules
    // take textBytes plus a slash, functions half of textBytes and files a quarter. A crashing
    // value of -1 means no thread crashed.
    CoreStack stack;
    stack.signal = 11;
    stack.program = std::string(textBytes, 'n');
    stack.crashingThread = crashing;
    for (size_t t = 0; t < threads; ++t) {
        StackThread thread;
        thread.tid = static_cast<int32_t>(100 + t);
        for (size_t f = 0; f < frames; ++f) {
            StackFrame frame;
            frame.pc = 0x1000 + f;
            frame.module = "/" + std::string(textBytes, 'm');
            frame.hasOffset = true;
            frame.function = std::string(textBytes / 2, 'f');
            frame.file = std::string(textBytes / 4, 's');
            thread.frames.push_back(frame);
        }
        stack.threads.push_back(thread);
    }
    return stack;
}

TEST(StackBoundsTest, WhatIsKeptIsBoundedAndWhatIsLeftOutIsCounted)
{
    const struct {
        const char* what;
        size_t threads, frames, text;
        int crashing;
    } cases[] = {
        {"a thousand threads of long paths", 1100, 4, 6000, 700},
        {"deep stacks", 10, 256, 100, 0},
        {"one thread", 1, 3, 10, 0},
        {"no crashing thread", 200, 4, 50, -1},
    };
    const StackBounds bounds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CoreStack stack = Flood(c.threads, c.frames, c.text, c.crashing);
        const CoreStack bounded = BoundStack(stack, bounds);
        const std::string json = StackJson(bounded);
        // Leaves 64 KiB above the total bound, so the JSON may exceed it by a limited amount.
        EXPECT_LT(json.size(), bounds.totalBytes + 64 * 1024);
        EXPECT_LE(bounded.threads.size(), bounds.threads);
        EXPECT_EQ(bounded.threads.size() + bounded.threadsOmitted, c.threads);
        for (const StackThread& thread : bounded.threads) {
            EXPECT_LE(thread.frames.size(), bounds.framesPerThread);
            EXPECT_EQ(thread.frames.size() + thread.framesOmitted, c.frames);
            for (const StackFrame& frame : thread.frames) {
                // The 32 extra bytes leave room for the note on a cut text; "... (488 bytes more)"
                // takes 20.
                EXPECT_LE(frame.module.size(), bounds.pathBytes + 32);
                EXPECT_LE(frame.function.size(), bounds.functionBytes + 32);
            }
        }
        if (c.crashing >= 0) {
            ASSERT_GE(bounded.crashingThread, 0);
            // Compared by id because the index can change: thread 700 of the input must still be
            // the one with id 800.
            EXPECT_EQ(bounded.threads[static_cast<size_t>(bounded.crashingThread)].tid,
                      stack.threads[static_cast<size_t>(c.crashing)].tid);
        } else {
            EXPECT_EQ(bounded.crashingThread, -1);
        }
        rapidjson::Document document;
        document.Parse(json.c_str());
        ASSERT_TRUE(document.IsObject());
        // The member appears just when threads were left out, and the text output follows the same
        // rule below.
        EXPECT_EQ(document.HasMember("threads_omitted"), bounded.threadsOmitted > 0);
        const std::string text = StackText(bounded);
        EXPECT_EQ(text.find(" more threads not shown)") != std::string::npos,
                  bounded.threadsOmitted > 0);
    }
}

TEST(StackBoundsTest, ACutTextSaysHowMuchWasLeftOut)
{
    CoreStack stack = Flood(1, 1, 10, 0);
    stack.threads[0].frames[0].module = "/" + std::string(999, 'x');
    const CoreStack bounded = BoundStack(stack, StackBounds());
    // The path is 1000 bytes, a slash and 999 letters. The first 512 stay, the slash and 511
    // letters, so 488 are reported.
    EXPECT_EQ(bounded.threads[0].frames[0].module,
              "/" + std::string(511, 'x') + "... (488 bytes more)");
    // Half of 10 is 5 letters, well within the bound, so the text stays unchanged and gets no
    // note.
    EXPECT_EQ(bounded.threads[0].frames[0].function, std::string(5, 'f'));
}

}  // namespace

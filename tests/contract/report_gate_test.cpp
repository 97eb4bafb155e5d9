/*
 * Drives the gate that holds back repeated error reports. SetReportError stores a text with the
 * current time, and IsReportError answers whether a text may go out: true for a text other than
 * the stored one, or once more than 3600 seconds have passed. Both work on state that outlives a
 * test, so the table resets it before each case and moves the fake clock at each step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContractTest.h"
#include "ReportError.h"

namespace {

struct GateStep {
    enum Kind { kSet, kIs } kind;
    const char* text;
    int64_t at;
    bool expected;  // for kIs
};

struct GateCase {
    const char* name;
    std::vector<GateStep> steps;
};

// The window is a signed difference from the stored time: 4600 - 1000 = 3600 is still inside, 4601
// - 1000 = 3601 is not. With the clock set back, 6400 - 10000 is negative and counts as inside
// too. Asking does not store: after B has passed, A is still held back.
const GateCase kGateCases[] = {
    {"fresh gate lets any text through",
     {{GateStep::kIs, "", 1000, true}, {GateStep::kIs, "disk full", 1000, true}}},
    {"repeat suppressed through 3600 s, allowed at 3601 s",
     {{GateStep::kSet, "disk full", 1000, false},
      {GateStep::kIs, "disk full", 1000, false},
      {GateStep::kIs, "disk full", 4600, false},
      {GateStep::kIs, "disk full", 4601, true}}},
    {"other text passes while the gate keeps the first",
     {{GateStep::kSet, "A", 1000, false},
      {GateStep::kIs, "B", 1001, true},
      {GateStep::kIs, "A", 1002, false}}},
    {"the gate holds only the last text",
     {{GateStep::kSet, "A", 1000, false},
      {GateStep::kSet, "B", 1001, false},
      {GateStep::kIs, "A", 1002, true},
      {GateStep::kIs, "B", 1002, false}}},
    {"letter case and trailing blanks make other texts",
     {{GateStep::kSet, "Disk full", 1000, false},
      {GateStep::kIs, "disk full", 1000, true},
      {GateStep::kIs, "Disk full ", 1000, true},
      {GateStep::kIs, "Disk full", 1000, false}}},
    {"clock set back stays suppressed until past the window",
     {{GateStep::kSet, "A", 10000, false},
      {GateStep::kIs, "A", 6400, false},
      {GateStep::kIs, "A", 13600, false},
      {GateStep::kIs, "A", 13601, true}}},
    {"empty text repeat is suppressed",
     {{GateStep::kSet, "", 1000, false}, {GateStep::kIs, "", 1000, false}}},
};

class ReportGateTest : public ContractTest {
protected:
    // Steps lie far from time 0, so a reset gate has long expired. At plain 1000 the empty text
    // would equal the stored one inside the window and be suppressed.
    static constexpr int64_t kBase = 1700000000;

    // Puts the gate back to its load-time state: empty text, time 0.
    static void ResetGate()
    {
        // The clock goes first, because SetReportError stores the time it finds.
        Fake().SetNow(0);
        SetReportError("");
    }
};

TEST_F(ReportGateTest, Cases)
{
    for (const GateCase& gateCase : kGateCases) {
        SCOPED_TRACE(gateCase.name);
        ResetGate();
        for (const GateStep& step : gateCase.steps) {
            Fake().SetNow(kBase + step.at);
            if (step.kind == GateStep::kSet) {
                SetReportError(step.text);
            } else {
                EXPECT_EQ(IsReportError(step.text), step.expected)
                    << "\"" << step.text << "\" at " << step.at;
            }
        }
    }
}

TEST_F(ReportGateTest, TextsWithEmbeddedNulCompareWhole)
{
    ResetGate();
    Fake().SetNow(1000);
    const std::string withNul("abc\0def", 7);
    SetReportError(withNul);
    EXPECT_FALSE(IsReportError(withNul));
    EXPECT_TRUE(IsReportError("abc"));
}

// A new process starts with an empty gate at time 0, so even the empty text
// passes on the first call.
TEST(ReportGateFreshProcess, FirstCallPassesEvenForEmptyText)
{
    // This style runs the test binary anew for the child, so earlier tests have not touched the
    // gate there; a plain fork would inherit their state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool empty = IsReportError("");
            const bool other = IsReportError("anything");
            std::exit(empty && other ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportGateTest, SetAndIsNeverPostOrLog)
{
    SetReportError("x");
    (void)IsReportError("x");
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    EXPECT_TRUE(Fake().LogLines().empty());
}

TEST_F(ReportGateTest, MemWatchRegistrationAndCpuMaxProc)
{
    struct Watch : IMemWatch {
        bool CollectMemInfo(std::string& text) override
        {
            text = "watch";
            return true;
        }
    } watch;
    CReportError::SetMemWatch(&watch);
    EXPECT_EQ(CReportError::m_pMemWatch, &watch);
    // The watcher ends with this test, so the static pointer must not keep its address.
    CReportError::SetMemWatch(nullptr);
    EXPECT_EQ(CReportError::m_pMemWatch, nullptr);

    CpuMaxProc(42);
    EXPECT_EQ(Fake().CountOf("CreateBackTrace"), 1u);
    EXPECT_EQ(Fake().CountOf("HttpPost"), 0u);
    EXPECT_TRUE(Fake().LogLines().empty());
}

}  // namespace

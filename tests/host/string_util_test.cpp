/*
 * Table-driven checks of the conversions between integers and text and of whitespace trimming.
 * Each table row holds an input with its expected result, and a loop feeds the rows to CStringUtil
 * and names the failing input in the message. A last conversion test sends values to text and back
 * in several bases, which ties the two directions together.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zubUtil/StringUtil.h"

using zub::CStringUtil;

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// The value is checked even when ok is false: it is then the nearest limit for a number out of
// range, and 0 for text that is no number or a base outside 2 to 36.
struct ToIntCase {
    std::string text;
    int base;
    int32_t value;
    bool ok;
};

TEST(StringUtil, StringToInt)
{
    // "zz" in base 36 is 35 * 36 + 35 = 1295. "80000000" in base 16 is one above kMax and must
    // saturate, not wrap to a negative number. A "0x" prefix is refused even in base 16.
    const ToIntCase cases[] = {
        {"0", 10, 0, true},
        {"42", 10, 42, true},
        {"007", 10, 7, true},
        {" 42 ", 10, 42, true},
        {"\t\r\n\v\f-17\f\v\n\r\t", 10, -17, true},
        {"+5", 10, 5, true},
        {"-0", 10, 0, true},
        {"2147483647", 10, kMax, true},
        {"-2147483648", 10, kMin, true},
        // Out of range: saturated, and told so.
        {"2147483648", 10, kMax, false},
        {"-2147483649", 10, kMin, false},
        {"99999999999999999999999999", 10, kMax, false},
        {"-99999999999999999999999999", 10, kMin, false},
        // No number at all.
        {"", 10, 0, false},
        {"   ", 10, 0, false},
        {"-", 10, 0, false},
        {"+", 10, 0, false},
        {"abc", 10, 0, false},
        // A number followed or broken by anything else is no number either,
        // also when its digits alone would be out of range.
        {"12abc", 10, 0, false},
        {"1 2", 10, 0, false},
        {"--1", 10, 0, false},
        {"+-1", 10, 0, false},
        {"- 1", 10, 0, false},
        {"1.5", 10, 0, false},
        {"99999999999999999999x", 10, 0, false},
        {std::string("1\0", 2), 10, 0, false},
        // Other bases.
        {"1A", 16, 26, true},
        {"ff", 16, 255, true},
        {"-FF", 16, -255, true},
        {"0x1A", 16, 0, false},
        {"7fffffff", 16, kMax, true},
        {"80000000", 16, kMax, false},
        {"101", 2, 5, true},
        {"102", 2, 0, false},
        {"zz", 36, 1295, true},
        {"10", 1, 0, false},
        {"10", 37, 0, false},
    };
    for (const ToIntCase& c : cases) {
        // Starts as the opposite of the expected flag, so a call that leaves it unset fails the
        // check below.
        bool ok = !c.ok;
        EXPECT_EQ(CStringUtil::StringToInt(c.text, &ok, c.base), c.value)
            << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(ok, c.ok) << '"' << c.text << "\" base " << c.base;
    }
    // Base 10 and no flag by default.
    EXPECT_EQ(CStringUtil::StringToInt("123"), 123);
    EXPECT_EQ(CStringUtil::StringToInt("x"), 0);
}

struct ToStringCase {
    int64_t value;
    int base;
    std::string text;
    bool ok;
};

TEST(StringUtil, IntToString)
{
    // The smallest int64_t has no positive counterpart in its type, so its digits can't come from
    // plain negation. In base 2 its magnitude, 2 to the power 63, is a 1 followed by 63 zeros.
    const ToStringCase cases[] = {
        {0, 10, "0", true},
        {-1, 10, "-1", true},
        {2026, 10, "2026", true},
        {std::numeric_limits<int64_t>::max(), 10, "9223372036854775807", true},
        {std::numeric_limits<int64_t>::min(), 10, "-9223372036854775808", true},
        {255, 16, "ff", true},
        {5, 2, "101", true},
        {-35, 36, "-z", true},
        {std::numeric_limits<int64_t>::min(), 2, "-1" + std::string(63, '0'), true},
        {10, 1, "", false},
        {10, 37, "", false},
    };
    for (const ToStringCase& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(CStringUtil::IntToString(c.value, &ok, c.base), c.text)
            << c.value << " base " << c.base;
        EXPECT_EQ(ok, c.ok) << c.value << " base " << c.base;
    }
    EXPECT_EQ(CStringUtil::IntToString(20260305), "20260305");
}

TEST(StringUtil, IntToStringAndBackAgree)
{
    // kMin and kMax are the last values that fit, so they must come back with ok true and not be
    // taken for saturated ones.
    const int32_t values[] = {0, 1, -1, 23, 24, 9999, -123456, kMax, kMin};
    for (const int base : {2, 8, 10, 16, 36}) {
        for (const int32_t value : values) {
            bool ok = false;
            // A null flag is allowed and means the caller doesn't want the outcome.
            const std::string text = CStringUtil::IntToString(value, nullptr, base);
            EXPECT_EQ(CStringUtil::StringToInt(text, &ok, base), value) << text;
            EXPECT_TRUE(ok) << text;
        }
    }
}

struct TrimCase {
    std::string text;
    std::string trimmed;
};

TEST(StringUtil, StringTrimmed)
{
    // Only the six ASCII whitespace characters are cut, and only at the ends. A zero byte inside
    // is content, hence the explicit lengths, and the two bytes of a UTF-8 no-break space stay.
    const TrimCase cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"x", "x"},
        {" a b ", "a b"},
        {"\t\r\n\v\fx\f\v\n\r\t", "x"},
        {"a\n", "a"},
        {std::string(" a\0b ", 5), std::string("a\0b", 3)},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    };
    for (const TrimCase& c : cases) {
        EXPECT_EQ(CStringUtil::stringTrimmed(c.text), c.trimmed) << '"' << c.text << '"';
    }
}

}  // namespace

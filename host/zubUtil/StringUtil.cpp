/*
 * Converts between integers and text in bases 2 to 36 and trims white space. Parsing trims first,
 * takes off one sign, then maps each character to a digit value and accumulates it in 64 bits.
 * Failure is reported through an optional flag, so a caller that passes null cannot tell a failed
 * parse from a real 0.
 */
#include "zubUtil/StringUtil.h"

#include <cstdint>
#include <limits>
#include <new>
#include <string_view>

namespace zub {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr int kMinBase = 2;
constexpr int kMaxBase = 36;

void SetOk(bool* ok, bool value)
{
    if (ok != nullptr) {
        *ok = value;
    }
}

std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    // Empty or all-blank text ends here, so the second search below always finds a character.
    if (first == std::string_view::npos) {
        return std::string_view();
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    // No digit: 36 is not below any permitted base, so the caller's digit >= base test rejects it.
    return kMaxBase;
}

}  // namespace

std::string CStringUtil::IntToString(int64_t value, bool* ok, int base)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < kMinBase || base > kMaxBase) {
        SetOk(ok, false);
        return std::string();
    }
    // The magnitude as unsigned, so that the most negative value has one.
    uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // The longest result is the most negative value in base 2: 64 digits and a sign.
    char buffer[65];
    size_t start = sizeof buffer;
    // Fills the buffer from its end, lowest digit first: 255 in base 16 stores 'f' twice and gives
    // "ff". The body runs before the test, so 0 gives "0".
    do {
        buffer[--start] = kDigits[magnitude % static_cast<uint64_t>(base)];
        magnitude /= static_cast<uint64_t>(base);
    } while (magnitude != 0);
    if (value < 0) {
        buffer[--start] = '-';
    }
    try {
        std::string text(buffer + start, sizeof buffer - start);
        SetOk(ok, true);
        return text;
    } catch (const std::bad_alloc&) {
        SetOk(ok, false);
        return std::string();
    }
}

int32_t CStringUtil::StringToInt(const std::string& text, bool* ok, int base)
{
    // Every early return below counts as a failure; only the end of the function sets true.
    SetOk(ok, false);
    if (base < kMinBase || base > kMaxBase) {
        return 0;
    }
    std::string_view digits = Trim(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return 0;
    }
    // Accumulated up to one past the range's bound, then held there, so that
    // long texts neither overflow nor lose the verdict on later characters.
    const int64_t bound = negative ? -int64_t{std::numeric_limits<int32_t>::min()}
                                   : int64_t{std::numeric_limits<int32_t>::max()};
    int64_t magnitude = 0;
    bool saturated = false;
    for (const char c : digits) {
        const int digit = DigitValue(c);
        // Tested even after saturation, so "99999999999x" gives 0 and not the bound.
        if (digit >= base) {
            return 0;
        }
        if (!saturated) {
            // The old magnitude is at most 2^31 here, so multiplying by 36 stays well within 64
            // bits.
            magnitude = magnitude * base + digit;
            if (magnitude > bound) {
                saturated = true;
            }
        }
    }
    if (saturated) {
        return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
    }
    SetOk(ok, true);
    // "-2147483648" reaches its bound without passing it, and is negated in 64 bits before
    // narrowing.
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

std::string CStringUtil::stringTrimmed(const std::string& text)
{
    try {
        return std::string(Trim(text));
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

}  // namespace zub

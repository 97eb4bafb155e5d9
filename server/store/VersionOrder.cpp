/*
 * Orders version texts by walking both in step: CompareVersions takes one run from each side with
 * NextRun, CompareRuns ranks the pair, and the first pair that differs decides. Digit runs go on
 * to CompareNumbers, and other runs compare character by character. The bound filters at the end
 * rest on that order alone.
 */
#include "VersionOrder.h"

#include <string>

namespace store {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsSeparator(char c)
{
    return c == '.' || c == '-' || c == '_' || c == '+' || c == '~' || c == ' ';
}

// The next run of digits or of other characters from at, separators
// skipped; empty at the end.
std::string_view NextRun(std::string_view text, size_t& at)
{
    while (at < text.size() && IsSeparator(text[at])) {
        ++at;
    }
    const size_t start = at;
    if (at < text.size()) {
        // The first character settles the kind of run, and a change of kind ends it even without a
        // separator, so "rc1" gives "rc", then "1".
        const bool digits = IsDigit(text[at]);
        while (at < text.size() && !IsSeparator(text[at]) && IsDigit(text[at]) == digits) {
            ++at;
        }
    }
    return text.substr(start, at - start);
}

// Digit runs of any length, by value.
int CompareNumbers(std::string_view a, std::string_view b)
{
    // Without leading zeros the longer number is the larger, so nothing is converted and no length
    // can overflow: "010" becomes "10" and beats "9". The last digit is kept, so "000" is "0".
    while (a.size() > 1 && a[0] == '0') {
        a.remove_prefix(1);
    }
    while (b.size() > 1 && b[0] == '0') {
        b.remove_prefix(1);
    }
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int CompareRuns(std::string_view a, std::string_view b)
{
    const bool aNumber = !a.empty() && IsDigit(a[0]);
    const bool bNumber = !b.empty() && IsDigit(b[0]);
    // An ended side reads as 0 against a number, and comes after letters
    // (a pre-release).
    if (a.empty() && b.empty()) {
        return 0;
    }
    if (a.empty()) {
        return bNumber ? CompareNumbers("0", b) : 1;
    }
    if (b.empty()) {
        return aNumber ? CompareNumbers(a, "0") : -1;
    }
    if (aNumber && bNumber) {
        return CompareNumbers(a, b);
    }
    if (aNumber != bNumber) {
        return aNumber ? 1 : -1;  // 5.2.1 after 5.2.rc
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b)
{
    size_t atA = 0;
    size_t atB = 0;
    // Each step takes a run from either side: bounded by their lengths.
    while (atA < a.size() || atB < b.size()) {
        const std::string_view runA = NextRun(a, atA);
        const std::string_view runB = NextRun(b, atB);
        const int order = CompareRuns(runA, runB);
        if (order != 0) {
            return order;
        }
        // Both runs are empty only when both texts have ended, for example after the trailing
        // separator in "5.2.".
        if (runA.empty() && runB.empty()) {
            break;
        }
    }
    return 0;
}

// The test is by order, not by spelling: "=" with 5.2 also takes 5.2.0. With no bounds every
// version passes, and an unknown operator fails.
bool VersionWithin(std::string_view version, const std::vector<VersionBound>& bounds)
{
    for (const VersionBound& bound : bounds) {
        const int order = CompareVersions(version, bound.version);
        const bool holds = bound.op == "="    ? order == 0
                           : bound.op == "<"  ? order < 0
                           : bound.op == "<=" ? order <= 0
                           : bound.op == ">"  ? order > 0
                           : bound.op == ">=" ? order >= 0
                                              : false;
        if (!holds) {
            return false;
        }
    }
    return true;
}

// Keeps the input's order and any duplicates.
std::vector<std::string> VersionsWithin(const std::vector<std::string>& versions,
                                        const std::vector<VersionBound>& bounds)
{
    std::vector<std::string> within;
    for (const std::string& version : versions) {
        if (VersionWithin(version, bounds)) {
            within.push_back(version);
        }
    }
    return within;
}

}  // namespace store

/*
 * Compares version texts by walking both at once, one run of digits or letters at a time, until a
 * pair of runs differs or a text ends. The runs are views into the caller's strings, so nothing is
 * copied while comparing. Sorting uses the same comparison, which must stay a strict order for
 * std::sort.
 */
#include "VersionOrder.h"

#include <algorithm>

namespace model {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One run of digits or letters, and where the next search starts.
struct Run {
    std::string_view text;
    bool number = false;
};

// The next run at or after pos, or false at the end.
bool NextRun(std::string_view version, size_t& pos, Run& run)
{
    while (pos < version.size() && !IsDigit(version[pos]) && !IsLetter(version[pos])) {
        ++pos;
    }
    if (pos >= version.size()) {
        return false;
    }
    const size_t start = pos;
    run.number = IsDigit(version[pos]);
    while (pos < version.size() && (run.number ? IsDigit(version[pos]) : IsLetter(version[pos]))) {
        ++pos;
    }
    run.text = version.substr(start, pos - start);
    return true;
}

int Sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int CompareNumbers(std::string_view a, std::string_view b)
{
    // A run of zeros has no other digit; the clamp turns npos into the run's length and leaves it
    // empty, so 0 and 000 are equal.
    const size_t aStart = std::min(a.find_first_not_of('0'), a.size());
    const size_t bStart = std::min(b.find_first_not_of('0'), b.size());
    a.remove_prefix(aStart);
    b.remove_prefix(bStart);
    // Without leading zeros, more digits means a larger value: 10 beats 9 although '1' sorts
    // before '9'.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return Sign(a.compare(b));
}

int CompareRuns(const Run& a, const Run& b)
{
    if (a.number != b.number) {
        return a.number ? 1 : -1;
    }
    return a.number ? CompareNumbers(a.text, b.text) : Sign(a.text.compare(b.text));
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b)
{
    // Handled before the runs; otherwise "" against "beta" would be the version that ends first
    // and would come after the word.
    if (a.empty() || b.empty()) {
        return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    }
    size_t aPos = 0;
    size_t bPos = 0;
    Run aRun;
    Run bRun;
    for (;;) {
        const bool aMore = NextRun(a, aPos, aRun);
        const bool bMore = NextRun(b, bPos, bRun);
        if (!aMore && !bMore) {
            break;
        }
        if (aMore != bMore) {
            // The one that goes on: later with a number, earlier with a word.
            const Run& extra = aMore ? aRun : bRun;
            // For 5.2rc1 against 5.2 the run rc is left over, longer is -1 and a comes first; with
            // the arguments swapped the sign is turned.
            const int longer = extra.number ? 1 : -1;
            return aMore ? longer : -longer;
        }
        const int order = CompareRuns(aRun, bRun);
        if (order != 0) {
            return order;
        }
    }
    return Sign(a.compare(b));
}

void SortVersions(std::vector<std::string>& versions)
{
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
}

}  // namespace model

/*
 * Counts the lines in Base64 text by decoding it byte by byte, without storing the decoded text,
 * and writes the count as JSON.
 */
#include "LastLogLines.h"

namespace {

int Sextet(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

bool CountLastLogLines(std::string_view base64, int64_t& lines)
{
    // Standard alphabet with padding, on one line, as the library sends it.
    if (base64.size() % 4 != 0) {
        return false;
    }
    int64_t count = 0;
    unsigned char last = 0;
    bool any = false;
    for (size_t at = 0; at < base64.size(); at += 4) {
        const bool final = at + 4 == base64.size();
        int values[4];
        int padding = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = base64[at + static_cast<size_t>(i)];
            // Padding is accepted just in the last two places of the last group; the test below
            // then rejects a letter that follows it, as in "QQ=Q".
            if (c == '=' && final && i >= 2) {
                values[i] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) {
                return false;
            }
            values[i] = Sextet(c);
            if (values[i] < 0) {
                return false;
            }
        }
        const uint32_t group =
            static_cast<uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        // "QQo=" gives the values 16, 16, 40 and 0; one padding sign leaves 2 bytes, 'A' and a
        // line feed, so the count is 1.
        const int bytes = 3 - padding;
        for (int i = 0; i < bytes; ++i) {
            last = static_cast<unsigned char>(group >> (16 - 8 * i));
            any = true;
            if (last == '\n') {
                ++count;
            }
        }
    }
    // Empty input leaves any false and so gives 0 lines, not 1.
    if (any && last != '\n') {
        ++count;
    }
    lines = count;
    return true;
}

std::string LastLogJson(int64_t lines)
{
    return "{\"lines\":" + std::to_string(lines) + "}";
}

// The server's own framing rules, called directly: the relay's head scanner
// in front refuses most of these heads first, so only here does a missing
// rule show.
#include <gtest/gtest.h>

#include <string>

#include "HttpFraming.h"

namespace {

// Small enough for the tables to stand on both sides of it: five header lines are refused with
// 431, four are taken.
constexpr unsigned kMaxHeaders = 4;

// Builds a head as if already parsed, so that a case can hold fields no socket test would get this
// far. Method and path stay fixed; the cases vary only the version and the fields.
http::HttpRequestHead Head(std::string version, http::HttpFields headers)
{
    http::HttpRequestHead head;
    head.method = "POST";
    head.path = "/update";
    head.version = std::move(version);
    head.headers = std::move(headers);
    return head;
}

// Nearly all the cases answer 400, so the status alone would not show which rule refused the head.
// Each case therefore names a part of the reason as well.
TEST(CheckFramingTest, RefusesEveryHeadWhoseEndIsInDoubt)
{
    const struct {
        const char* what;
        http::HttpRequestHead head;
        // What was found wrong with a field before CheckFraming is called. Text in here is enough
        // for a 400, even when the head itself is in order, and it comes back within the reason.
        std::string fieldProblem;
        int status;
        const char* reason;  // a part of the refusal's reason
    } cases[] = {
        {"too many header lines",
         Head("HTTP/1.1", {{"Host", "h"}, {"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}), "", 431,
         "more than 4 header lines"},
        {"a field problem found while collecting", Head("HTTP/1.1", {{"Host", "h"}}),
         "the header name \"a b\" is not a token", 400, "is not a token"},
        {"HTTP/1.1 without Host", Head("HTTP/1.1", {{"Content-Length", "1"}}), "", 400,
         "exactly one Host"},
        {"HTTP/1.1 with two Hosts", Head("HTTP/1.1", {{"Host", "a"}, {"host", "b"}}), "", 400,
         "exactly one Host"},
        {"two Content-Lengths, even equal ones",
         Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "5"}, {"content-length", "5"}}), "",
         400, "more than one Content-Length"},
        {"Transfer-Encoding beside Content-Length",
         Head("HTTP/1.1",
              {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}),
         "", 400, "both Transfer-Encoding and Content-Length"},
        {"Transfer-Encoding alone", Head("HTTP/1.1", {{"Host", "h"}, {"TRANSFER-ENCODING", "x"}}),
         "", 411, "Content-Length is required"},
        {"an empty Content-Length", Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", ""}}), "",
         400, "not a number"},
        {"a signed Content-Length", Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "+5"}}), "",
         400, "not a number"},
        {"a Content-Length with a blank",
         Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "5 "}}), "", 400, "not a number"},
        {"a Content-Length list", Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "5,5"}}), "",
         400, "not a number"},
        {"a hex Content-Length", Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "0x10"}}), "",
         400, "not a number"},
        {"a Content-Length of 16 digits",
         Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "1000000000000000"}}), "", 400,
         "not a number"},
    };
    for (const auto& c : cases) {
        const http::FramingVerdict verdict =
            http::CheckFraming(c.head, c.fieldProblem, kMaxHeaders);
        EXPECT_EQ(verdict.status, c.status) << c.what << ": " << verdict.reason;
        EXPECT_NE(verdict.reason.find(c.reason), std::string::npos)
            << c.what << ": " << verdict.reason;
    }
}

// The counterpart of the refusals, with cases right at the limits: 15 digits are taken where 16
// are refused, which keeps each accepted length far below what an unsigned long long can hold.
TEST(CheckFramingTest, TakesEveryHeadWhoseEndIsPlain)
{
    const struct {
        const char* what;
        http::HttpRequestHead head;
        // Zero stands both for a head without Content-Length and for one that says 0; either way
        // no body follows.
        unsigned long long contentLength;
    } cases[] = {
        {"no body", Head("HTTP/1.1", {{"Host", "h"}}), 0},
        {"a body", Head("HTTP/1.1", {{"host", "h"}, {"content-length", "42"}}), 42},
        {"a zero length", Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "0"}}), 0},
        {"15 digits", Head("HTTP/1.1", {{"Host", "h"}, {"Content-Length", "999999999999999"}}),
         999999999999999ULL},
        {"HTTP/1.0 needs no Host", Head("HTTP/1.0", {{"Content-Length", "3"}}), 3},
        {"as many lines as allowed",
         Head("HTTP/1.1", {{"Host", "h"}, {"A", "1"}, {"B", "2"}, {"Content-Length", "7"}}), 7},
    };
    for (const auto& c : cases) {
        const http::FramingVerdict verdict = http::CheckFraming(c.head, "", kMaxHeaders);
        // Status 0 is the verdict for a head that may go on; only then does contentLength count.
        EXPECT_EQ(verdict.status, 0) << c.what << ": " << verdict.reason;
        EXPECT_EQ(verdict.contentLength, c.contentLength) << c.what;
    }
}

// The name must be a token and the value free of control bytes. A tab and bytes from 0x80 up are
// allowed in a value, while NUL, CR and DEL (0x7f) are not.
TEST(HeaderFieldProblemTest, NamesWhatMayNotStand)
{
    const struct {
        // A std::string and not a C string, so that a case can carry a NUL in the middle.
        std::string name;
        std::string value;
        const char* problem;  // a part of it; empty: none
    } cases[] = {
        {"Content-Type", "text/plain; charset=utf-8", ""},
        {"X-Tab", "a\tb", ""},
        {"X-High", "caf\xc3\xa9", ""},
        {"", "v", "without a name"},
        {"a b", "v", "is not a token"},
        {"Host:", "v", "is not a token"},
        {"X", std::string("a\0b", 3), "control byte"},
        {"X", "a\rb", "control byte"},
        {"X", "a\x7f", "control byte"},
    };
    for (const auto& c : cases) {
        const std::string problem = http::HeaderFieldProblem(c.name, c.value);
        // The empty case needs a comparison of its own: find("") succeeds in every string, so the
        // check below would pass whatever problem came back.
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "") << c.name;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        }
    }
}

}  // namespace

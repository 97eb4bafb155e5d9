/*
 * Feeds raw bytes to http::HeadScanner and compares what it appends to the forward buffer with
 * what may go on. Take returns true while all is well; on a refused head it returns false, status
 * and reason say why, and the scanner takes nothing more. That state lasts, so each case gets a
 * scanner of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "HeadScanner.h"

namespace {

// The first body is the five bytes CR LF NUL CR LF, which a scanner that lost count of the length
// would read as blank lines. The second request ends its lines with a bare LF.
constexpr char kTwoRequests[] =
    "\r\nPOST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n\r\n\0\r\n"
    "GET /b HTTP/1.1\nHost: h\n\n";

// Whatever the pieces the bytes come in, the same bytes go on: bodies
// (even one that looks like a head, or holds a NUL) are not judged.
TEST(HeadScannerTest, PassesRequestsWholeHoweverTheyArrive)
{
    // The size is given because the text holds a NUL, at which a plain conversion would stop; the
    // 1 taken off is the literal's terminator.
    const std::string input(kTwoRequests, sizeof kTwoRequests - 1);
    const std::string expected = input.substr(2);  // the blank line before the first request
    // Pieces of one byte split every CR LF, while the whole input puts two requests into a single
    // Take.
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, input.size()}) {
        http::HeadScanner scanner(1024);
        std::string forward;
        for (size_t at = 0; at < input.size(); at += piece) {
            ASSERT_TRUE(scanner.Take(std::string_view(input).substr(at, piece), forward))
                << scanner.reason();
        }
        EXPECT_EQ(forward, expected) << "pieces of " << piece;
    }
}

TEST(HeadScannerTest, TakesHttp10WithoutHostAndBlanksBeforeTheLength)
{
    const std::string input = "POST /a HTTP/1.0\r\nContent-Length:  2\r\n\r\n{}";
    http::HeadScanner scanner(1024);
    std::string forward;
    EXPECT_TRUE(scanner.Take(input, forward)) << scanner.reason();
    EXPECT_EQ(forward, input);
}

struct RefusedHead {
    const char* label;
    std::string head;
    int status;
};

TEST(HeadScannerTest, HoldsBackARefusedHeadAndAllAfterIt)
{
    const std::string good = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const RefusedHead cases[] = {
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400},
        {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400},
        {"bare CR", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
        {"folded", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", 400},
        {"no colon", "GET / HTTP/1.1\r\nX a\r\n\r\n", 400},
        {"two lengths", "GET / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", 400},
        {"a length that is no number", "GET / HTTP/1.1\r\nContent-Length: 0x1\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 400},
        {"HTTP/1.1 with two Host lines", "GET / HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", 400},
        {"a blank after the length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 \r\n\r\nx",
         400},
        {"a request line of one word", "GARBAGE\r\nHost: h\r\n\r\n", 400},
        {"two blanks in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"a request line without a version", "GET /\r\nHost: h\r\n\r\n", 400},
        {"a version that is not HTTP/D.D", "GET / HTTP/11\r\nHost: h\r\n\r\n", 400},
        {"a method that is not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"too large", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n", 431},
    };
    // The head stands between two good requests in one Take: the first must still go on, the head
    // and the request behind it must not.
    for (const RefusedHead& c : cases) {
        http::HeadScanner scanner(1024);
        std::string forward;
        EXPECT_FALSE(scanner.Take(good + c.head + good, forward)) << c.label;
        EXPECT_EQ(forward, good) << c.label;
        EXPECT_EQ(scanner.status(), c.status) << c.label;
        EXPECT_FALSE(scanner.reason().empty()) << c.label;
        // A good request in a later call is held back too, since after a refused head nobody can
        // tell where the next request starts.
        EXPECT_FALSE(scanner.Take(good, forward)) << c.label;
        EXPECT_EQ(forward, good) << c.label;
    }
}

}  // namespace

#pragma once

// The framing rules a request head must meet before its body is read.

#include <string>
#include <string_view>

#include "HttpMessage.h"

namespace http {

// The framing rules a request head must meet before its body is read: the
// cases where two parties (a proxy and this server) could disagree on where
// a request ends are refused, not guessed.

// Why a header field may not stand (a name that is not an RFC 9110 token,
// a NUL or other control byte in the value), or empty when it may.
std::string HeaderFieldProblem(std::string_view name, std::string_view value);

// Why a raw request path (as received, before percent-decoding, without
// the query) may not stand: a broken escape, an escaped NUL (the decoded
// path would end there), or an escaped character that needs no escape
// ("/%75pdate" for "/update"); empty when it may.
std::string PathProblem(std::string_view path);

struct FramingVerdict {
    int status = 0;  // 0: acceptable; else the status to answer
    std::string reason;
    unsigned long long contentLength = 0;
};

// fieldProblem: the first HeaderFieldProblem found while collecting the
// headers, or empty.
FramingVerdict CheckFraming(const HttpRequestHead& head, const std::string& fieldProblem,
                            unsigned maxHeaders);

}  // namespace http

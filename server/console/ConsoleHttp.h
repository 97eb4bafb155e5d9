#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A console request and its answer, apart from any listener, so that the
// console is one function from the first to the second. Every text in a
// request came from the network and is hostile.

using ConsoleFields = std::vector<std::pair<std::string, std::string>>;

struct ConsoleRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // percent-decoded, without the query
    ConsoleFields args;  // the query's name=value pairs, decoded
    ConsoleFields headers;
    std::string body;

    // The first value (header names compared without case), or empty.
    std::string Header(std::string_view name) const;
    std::string Arg(std::string_view name) const;
};

struct ConsoleResponse {
    int status = 200;
    ConsoleFields headers;
    std::string body;

    void Set(std::string name, std::string value);
    std::string Get(std::string_view name) const;
};

// Decodes application/x-www-form-urlencoded text (a query or a form body).
ConsoleFields ParseFormText(std::string_view text);

#pragma once

// The query language's words: where each is, its key and its value.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace query {

// One term of a query: "key:value", "key:\"a value\"", a bare word or a
// "quoted phrase". at is the 1-based position of its first character, and
// valueAt that of its value, for messages that say where a query is wrong.
struct QueryTerm {
    size_t at = 0;
    std::string key;  // empty for free text
    std::string value;
    size_t valueAt = 0;
    bool quoted = false;  // the value was in quotes
};

constexpr size_t kMaxQueryBytes = 1024;
constexpr size_t kMaxQueryTerms = 32;

// Splits text at blanks into terms; a key is lowercase letters and '-'
// before the first ':'. False, with "at N: ..." in error, for an
// unclosed quote, a key without a value, a control character, or a query
// longer than kMaxQueryBytes or of more than kMaxQueryTerms terms.
bool SplitQuery(std::string_view text, std::vector<QueryTerm>& terms, std::string& error);

// "at N: " + what.
std::string At(size_t position, const std::string& what);

}  // namespace query

/*
 * Splits a query into terms with a single cursor that moves left to right. SplitQuery first checks
 * the whole text for length and control characters, then takes one term per pass: a quoted phrase,
 * a key with its value, or a bare word. It doesn't know which keys exist; it only records each
 * term's text and position. Positions are counted in bytes from 1, while the cursor counts from 0,
 * hence the + 1 wherever one is stored or reported.
 */
#include "QueryTerms.h"

namespace query {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Tabs and line breaks are left out because they separate terms. The cast keeps UTF-8 bytes from
// 0x80 up from comparing as negative where char is signed.
bool IsControl(char c)
{
    return (static_cast<unsigned char>(c) < 0x20 && !IsBlank(c)) || c == 0x7f;
}

// Capitals and digits can't be part of a key, so "App:x" is read as a bare word.
bool IsKeyCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || c == '-';
}

// The quoted text from text[at] (a '"') to its closing quote; at ends past it.
bool ReadQuoted(std::string_view text, size_t& at, std::string& value, std::string& error)
{
    const size_t open = at;
    // There is no escape for a quote: the next one ends the value.
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) {
        error = At(open + 1, "the quote opened here is not closed; expected a closing \"");
        return false;
    }
    value = std::string(text.substr(open + 1, close - open - 1));
    at = close + 1;
    return true;
}

}  // namespace

std::string At(size_t position, const std::string& what)
{
    return "at " + std::to_string(position) + ": " + what;
}

bool SplitQuery(std::string_view text, std::vector<QueryTerm>& terms, std::string& error)
{
    terms.clear();
    if (text.size() > kMaxQueryBytes) {
        error = "the query is longer than " + std::to_string(kMaxQueryBytes) + " bytes";
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Runs over the whole text before any splitting, so quoted values are covered too.
        if (IsControl(text[i])) {
            error = At(i + 1, "a control character; expected text");
            return false;
        }
    }
    size_t at = 0;
    // Each pass takes at least one character: bounded by the text's length.
    while (at < text.size()) {
        if (IsBlank(text[at])) {
            ++at;
            continue;
        }
        // Tested only where a new term starts, so blanks after the last allowed term do no harm.
        if (terms.size() == kMaxQueryTerms) {
            error = At(at + 1, "more than " + std::to_string(kMaxQueryTerms) + " terms");
            return false;
        }
        QueryTerm term;
        term.at = at + 1;
        if (text[at] == '"') {
            term.valueAt = at + 2;
            term.quoted = true;
            if (!ReadQuoted(text, at, term.value, error)) {
                return false;
            }
            terms.push_back(std::move(term));
            continue;
        }
        size_t keyEnd = at;
        while (keyEnd < text.size() && IsKeyCharacter(text[keyEnd])) {
            ++keyEnd;
        }
        // Without a colon right after at least one key character this is no key. The cursor hasn't
        // moved yet, so the bare word below is read from its start.
        if (keyEnd > at && keyEnd < text.size() && text[keyEnd] == ':') {
            term.key = std::string(text.substr(at, keyEnd - at));
            at = keyEnd + 1;
            term.valueAt = at + 1;
            if (at < text.size() && text[at] == '"') {
                term.quoted = true;
                if (!ReadQuoted(text, at, term.value, error)) {
                    return false;
                }
            } else {
                const size_t start = at;
                // Only a blank ends an unquoted value; later colons and quotes stay in it.
                while (at < text.size() && !IsBlank(text[at])) {
                    ++at;
                }
                term.value = std::string(text.substr(start, at - start));
            }
            // Catches "app:" at the end, "app: x" and app:"" alike. For "app: x" the position
            // reported is 5, just after the colon.
            if (term.value.empty()) {
                error = At(term.valueAt, "expected a value after \"" + term.key + ":\"");
                return false;
            }
            terms.push_back(std::move(term));
            continue;
        }
        term.valueAt = at + 1;
        const size_t start = at;
        while (at < text.size() && !IsBlank(text[at])) {
            ++at;
        }
        term.value = std::string(text.substr(start, at - start));
        terms.push_back(std::move(term));
    }
    return true;
}

}  // namespace query

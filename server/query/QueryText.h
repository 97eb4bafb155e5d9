#pragma once

// Issues, events and hosts as text tables.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Store.h"

// Aligned text tables for a terminal. Every cell is escaped (control bytes
// and invalid UTF-8 as \xHH, so an agent's text cannot move the cursor,
// clear the screen or forge a line) and cut to its column's width.
namespace query {

class TextTable {
public:
    enum class Align { kLeft, kRight };
    // maxWidth in characters; the last column is never padded.
    void AddColumn(std::string header, Align align, size_t maxWidth);
    void AddRow(std::vector<std::string> cells);
    std::string Render() const;

private:
    struct Column {
        std::string header;
        Align align;
        size_t maxWidth;
    };
    std::vector<Column> m_columns;
    std::vector<std::vector<std::string>> m_rows;
};

// A text as one cell: escaped, then cut to width characters with "...".
std::string Cell(std::string_view text, size_t width);
// Characters (code points) of a valid UTF-8 text.
size_t DisplayWidth(std::string_view text);

// "2026-12-24 02:55:30" in UTC; "-" for no time.
std::string ShortTime(int64_t ms);

// "i45", "e123".
std::string IssueLabel(int64_t id);
std::string EventLabel(int64_t id);

// ID KIND APP COUNT HOSTS FIRST SEEN LAST SEEN TITLE
std::string IssuesTable(const store::IssuePage& page);
// ID RECEIVED KIND APP HOST IP HOST UUID CODE ISSUE TITLE
std::string EventsTable(const std::vector<model::Event>& events);
// HOST LAST IP FIRST SEEN LAST SEEN VERSIONS EVENTS
std::string HostsTable(const std::vector<store::HostRow>& hosts);

}  // namespace query

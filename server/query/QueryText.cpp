/*
 * Renders issues, events and hosts as aligned text. Each table function declares its columns
 * first, then adds one row per record, then calls Render. AddRow passes every cell through Cell,
 * which escapes and cuts it, so Render only measures and pads finished text. Widths are counted in
 * code points, not bytes, to keep columns aligned when a cell holds UTF-8.
 */
#include "QueryText.h"

#include <time.h>

#include "HostileText.h"

namespace query {
namespace {

// Blanks between two columns, on top of the padding.
constexpr size_t kGap = 2;

}  // namespace

size_t DisplayWidth(std::string_view text)
{
    size_t width = 0;
    for (const char c : text) {
        // Counts the bytes that start a character and skips UTF-8 continuation bytes (binary
        // 10xxxxxx): a two-byte letter such as C3 A9 counts as 1.
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return width;
}

std::string Cell(std::string_view text, size_t width)
{
    // Escaping comes before measuring because it lengthens the text; the other way round, an
    // escaped cell could outgrow its column.
    const std::string escaped = text::EscapeControl(text);
    if (DisplayWidth(escaped) <= width) {
        return escaped;
    }
    constexpr std::string_view kCut = "...";
    // The dots are part of the width: at width 6, "abcdefgh" keeps 3 characters and becomes
    // "abc...". At width 2 nothing is kept and the dots themselves are cut to "..".
    const size_t keep = width > kCut.size() ? width - kCut.size() : 0;
    size_t characters = 0;
    size_t end = 0;
    while (end < escaped.size()) {
        const bool start = (static_cast<unsigned char>(escaped[end]) & 0xC0) != 0x80;
        // Stops at the start of the first character that doesn't fit, so the last one kept has all
        // its bytes.
        if (start && characters == keep) {
            break;
        }
        characters += start ? 1 : 0;
        ++end;
    }
    return escaped.substr(0, end) + std::string(kCut.substr(0, width - keep));
}

void TextTable::AddColumn(std::string header, Align align, size_t maxWidth)
{
    m_columns.push_back({std::move(header), align, maxWidth});
}

void TextTable::AddRow(std::vector<std::string> cells)
{
    // Makes the row match the columns: missing cells become empty and extra ones are dropped. This
    // is why the columns have to be added before the rows.
    cells.resize(m_columns.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i] = Cell(cells[i], m_columns[i].maxWidth);
    }
    m_rows.push_back(std::move(cells));
}

std::string TextTable::Render() const
{
    // A column is as wide as its widest cell or its header, whichever is wider. maxWidth limits
    // cells only; headers are not cut.
    std::vector<size_t> widths;
    for (const Column& column : m_columns) {
        widths.push_back(DisplayWidth(column.header));
    }
    for (const auto& row : m_rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
    }
    std::string text;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            // Can't wrap below zero: widths[i] is the maximum over the header and every cell of
            // the column.
            const size_t pad = widths[i] - DisplayWidth(cells[i]);
            const bool last = i + 1 == cells.size();
            if (m_columns[i].align == Align::kRight) {
                out.append(pad, ' ');
                out += cells[i];
            } else {
                out += cells[i];
                if (!last) {
                    out.append(pad, ' ');
                }
            }
            if (!last) {
                out.append(kGap, ' ');
            }
        }
        // An empty last cell would leave the gap before it at the end of the line.
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        text += out + "\n";
    };
    std::vector<std::string> headers;
    for (const Column& column : m_columns) {
        headers.push_back(column.header);
    }
    line(headers);
    for (const auto& row : m_rows) {
        line(row);
    }
    return text;
}

std::string ShortTime(int64_t ms)
{
    // Zero and negative times count as no time.
    if (ms <= 0) {
        return "-";
    }
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts;
    if (::gmtime_r(&seconds, &parts) == nullptr) {
        return "-";
    }
    char text[32];
    // Gives 19 characters for a four-digit year, the width the tables set for their time columns.
    // The milliseconds were dropped by the division above.
    const size_t length = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, length);
}

std::string IssueLabel(int64_t id)
{
    return "i" + std::to_string(id);
}

std::string EventLabel(int64_t id)
{
    return "e" + std::to_string(id);
}

std::string IssuesTable(const store::IssuePage& page)
{
    TextTable table;
    table.AddColumn("ID", TextTable::Align::kLeft, 12);
    table.AddColumn("KIND", TextTable::Align::kLeft, 10);
    table.AddColumn("APP", TextTable::Align::kLeft, 24);
    table.AddColumn("COUNT", TextTable::Align::kRight, 12);
    table.AddColumn("HOSTS", TextTable::Align::kRight, 10);
    table.AddColumn("FIRST SEEN", TextTable::Align::kLeft, 19);
    table.AddColumn("LAST SEEN", TextTable::Align::kLeft, 19);
    table.AddColumn("TITLE", TextTable::Align::kLeft, 80);
    for (const store::IssueRow& issue : page.issues) {
        std::string title = issue.title;
        // A regression mark wins over a resolved one. The mark goes in front, so cutting a long
        // title can't remove it.
        if (issue.regression) {
            title = "[regression] " + title;
        } else if (issue.status == "resolved") {
            title = "[resolved] " + title;
        }
        table.AddRow({IssueLabel(issue.id), issue.kind, issue.app, std::to_string(issue.rangeCount),
                      std::to_string(issue.hosts), ShortTime(issue.firstSeenMs),
                      ShortTime(issue.lastSeenMs), title});
    }
    return table.Render();
}

std::string EventsTable(const std::vector<model::Event>& events)
{
    TextTable table;
    table.AddColumn("ID", TextTable::Align::kLeft, 14);
    table.AddColumn("RECEIVED", TextTable::Align::kLeft, 19);
    table.AddColumn("KIND", TextTable::Align::kLeft, 10);
    table.AddColumn("APP", TextTable::Align::kLeft, 24);
    table.AddColumn("HOST IP", TextTable::Align::kLeft, 39);
    table.AddColumn("HOST UUID", TextTable::Align::kLeft, 36);
    table.AddColumn("CODE", TextTable::Align::kRight, 11);
    table.AddColumn("ISSUE", TextTable::Align::kLeft, 12);
    table.AddColumn("TITLE", TextTable::Align::kLeft, 80);
    for (const model::Event& event : events) {
        // hasCode is what tells a missing code from a code of 0, so 0 is printed and only a
        // missing one shows "-".
        table.AddRow({EventLabel(event.id), ShortTime(event.receivedMs),
                      std::string(model::EventKindName(event.kind)), event.app, event.hostIp,
                      event.hostUuid, event.hasCode ? std::to_string(event.code) : "-",
                      event.issueId > 0 ? IssueLabel(event.issueId) : "-", event.title});
    }
    return table.Render();
}

std::string HostsTable(const std::vector<store::HostRow>& hosts)
{
    TextTable table;
    table.AddColumn("HOST", TextTable::Align::kLeft, 40);
    table.AddColumn("LAST IP", TextTable::Align::kLeft, 39);
    table.AddColumn("FIRST SEEN", TextTable::Align::kLeft, 19);
    table.AddColumn("LAST SEEN", TextTable::Align::kLeft, 19);
    table.AddColumn("VERSIONS", TextTable::Align::kLeft, 30);
    table.AddColumn("EVENTS", TextTable::Align::kLeft, 100);
    for (const store::HostRow& host : hosts) {
        std::string versions;
        for (const std::string& version : host.versions) {
            // The separator goes before every version but the first: "5.1,5.2".
            versions += (versions.empty() ? "" : ",") + version;
        }
        std::string counts;
        for (const auto& [kind, count] : host.countsByKind) {
            // Gives one pair per kind, separated by blanks, such as "crash=3 error=12".
            counts += (counts.empty() ? "" : " ") + kind + "=" + std::to_string(count);
        }
        table.AddRow({host.key, host.lastIp, ShortTime(host.firstSeenMs),
                      ShortTime(host.lastSeenMs), versions.empty() ? "-" : versions,
                      counts.empty() ? "-" : counts});
    }
    return table.Render();
}

}  // namespace query

/*
 * Reads the operations document at run time and holds its printed examples against the grouping
 * code. Both tests load the whole text, cut their example out by a marker or a named fence, and
 * compare what the code returns with what the document shows. A document that cannot be opened
 * reads as empty text, so the marker or the block is missing and the test fails on its assertion.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GroupEvent.h"
#include "TextNormaliser.h"

// docs/operations.md shows the grouping rules by example; the examples are
// checked against the code so that the two cannot drift apart.
namespace {

std::string Document()
{
    std::ifstream in(VEXIL_OPERATIONS_DOC);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body of the fenced block that opens with "```text <name>".
std::string Block(const std::string& document, const std::string& name)
{
    const std::string open = "```text " + name + "\n";
    const size_t start = document.find(open);
    if (start == std::string::npos) {
        return {};
    }
    const size_t body = start + open.size();
    // The search starts behind the opening line, so its own three backticks are not taken for the
    // end. Without a closing fence the block runs to the end of the document.
    const size_t end = document.find("```", body);
    return document.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// `a` -> a
std::string Unquote(std::string cell)
{
    const size_t first = cell.find('`');
    const size_t last = cell.rfind('`');
    return first == std::string::npos || last == first ? std::string()
                                                       : cell.substr(first + 1, last - first - 1);
}

TEST(GroupingDoc, NormaliseExamplesHold)
{
    const std::string document = Document();
    const size_t marker = document.find("<!-- normalise-examples -->");
    ASSERT_NE(marker, std::string::npos);
    std::istringstream lines(document.substr(marker));
    std::string line;
    std::getline(lines, line);  // the marker
    int rows = 0;
    while (std::getline(lines, line) && !line.empty()) {
        if (line.find('`') == std::string::npos) {
            continue;  // head and rule
        }
        const size_t middle = line.find("` | `");
        ASSERT_NE(middle, std::string::npos) << line;
        const std::string text = Unquote(line.substr(0, middle + 1));
        // In "| `x 1` | `x <n>` |" middle is the backtick closing the first cell; four further on
        // stands the one opening the second.
        const std::string normalised = Unquote(line.substr(middle + 4));
        EXPECT_EQ(grouping::NormaliseText(text), normalised) << line;
        ++rows;
    }
    // Without a floor a table that lost its rows would pass with nothing compared.
    EXPECT_GE(rows, 5);
}

TEST(GroupingDoc, CrashKeyExampleHolds)
{
    const std::string document = Document();
    const std::string backtrace = Block(document, "crash-backtrace");
    const std::string key = Block(document, "crash-key");
    ASSERT_FALSE(backtrace.empty());
    ASSERT_FALSE(key.empty());
    model::Event event;
    event.kind = model::EventKind::kCrash;
    event.app = "vexil-agent";
    std::string escaped;
    for (const char c : backtrace) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    event.record = R"({"crash_info":"x","backtrace_info":")" + escaped + "\"}";
    // The block keeps the line feed before its closing fence and the key has none, so one is
    // added.
    EXPECT_EQ(grouping::GroupingKey(event) + "\n", key);
}

}  // namespace

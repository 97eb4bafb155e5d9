#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Store.h"

// The console API's JSON. Every text that came from an agent goes out as a
// JSON string of valid UTF-8 (bytes of invalid sequences as U+FFFD), so a
// page can only ever show it as text.
namespace console_json {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

std::string ValidUtf8(std::string_view text);

void Text(Writer& out, std::string_view text);
void Key(Writer& out, const char* name);
// A stored JSON document (a record as sent, an analysis) written again with
// its texts made valid; null when it does not parse.
void Document(Writer& out, std::string_view json);

void Issue(Writer& out, const IssueRow& issue);
void IssueWithTrend(Writer& out, const IssueRow& issue, const std::vector<int64_t>* trend);
// Without the record and the analysis: for lists.
void EventSummary(Writer& out, const Event& event);
void EventFull(Writer& out, const Event& event);
void Host(Writer& out, const HostRow& host);
void Buckets(Writer& out, const std::vector<Bucket>& buckets);

}  // namespace console_json

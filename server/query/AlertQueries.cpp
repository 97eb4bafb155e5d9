/*
 * Lists stored alerts one page at a time and renders them as JSON beside the configured rules and
 * channels. The first step turns request parameters into a store filter and fills the listing. The
 * second has to get that same listing, because it compares the number of rows with the filter's
 * limit to decide whether to offer another page.
 */
#include "AlertQueries.h"

#include <rapidjson/document.h>

#include "QueryJson.h"

namespace query {

namespace {

// Takes plain digits only, so signs, blanks and an empty text fail. value is written even when it
// exceeds limit, so use it only after a true result.
bool ParseCount(const std::string& text, int64_t limit, int64_t& value)
{
    // Eighteen digits reach at most 999999999999999999, which fits int64_t, so stoll below cannot
    // overflow and throw.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return value <= limit;
}

// The payload's few texts a list shows; the payload is the server's own
// JSON, its texts bounded when the alert was queued.
void WritePayloadTexts(JsonWriter& writer, const std::string& payload)
{
    rapidjson::Document document;
    document.Parse(payload.data(), payload.size());
    // All three keys are written whatever the payload holds: if it does not parse, is no object or
    // lacks the text, an empty one is passed. IsObject comes first because HasMember may only be
    // called on an object.
    for (const char* name : {"kind", "app", "title"}) {
        writer.Key(name);
        const bool has =
            document.IsObject() && document.HasMember(name) && document[name].IsString();
        WriteText(writer, has ? std::string_view(document[name].GetString(),
                                                 document[name].GetStringLength())
                              : std::string_view());
    }
}

}  // namespace

Answer ListAlerts(store::Store& store, const Parameters& parameters, AlertListing& listing)
{
    // A repeated parameter replaces the earlier one, and what is not given keeps the value the
    // caller's filter had.
    for (const auto& parameter : parameters) {
        int64_t number = 0;
        if (parameter.first == "before" && ParseCount(parameter.second, INT64_MAX / 2, number)) {
            listing.filter.beforeId = number;
        } else if (parameter.first == "limit" && ParseCount(parameter.second, kMaxLimit, number) &&
                   number > 0) {
            listing.filter.limit = static_cast<int>(number);
        } else {
            // Unknown names and bad values both end here, as does limit=0, which parses but is not
            // above zero.
            return {Status::kBadRequest,
                    "alerts take before=ID and limit=1.." + std::to_string(kMaxLimit)};
        }
    }
    std::string error;
    if (!store.ListAlerts(listing.filter, listing.alerts, error)) {
        return {Status::kFailed, error};
    }
    return {};
}

std::string AlertListJson(const AlertListing& listing, const AlertSetup& setup)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("alerts");
    writer.StartArray();
    for (const store::OutboxAlert& alert : listing.alerts) {
        writer.StartObject();
        writer.Key("id");
        writer.Int64(alert.id);
        writer.Key("rule");
        WriteText(writer, alert.rule);
        writer.Key("trigger");
        WriteText(writer, alert.trigger);
        writer.Key("channel");
        WriteText(writer, alert.channel);
        writer.Key("issue");
        writer.Int64(alert.issueId);
        writer.Key("event");
        writer.Int64(alert.eventId);
        WriteTime(writer, "fired", alert.firedMs);
        writer.Key("status");
        WriteText(writer, alert.status);
        writer.Key("attempts");
        writer.Int64(alert.attempts);
        // For any status but pending, 0 is passed in place of the stored time.
        WriteTime(writer, "next_attempt", alert.status == "pending" ? alert.nextAttemptMs : 0);
        WriteTime(writer, "sent", alert.sentMs);
        writer.Key("error");
        WriteText(writer, alert.lastError);
        WritePayloadTexts(writer, alert.payload);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("next_before");
    // A full page is taken to mean there may be more: limit 50 with 50 rows gives the last id,
    // with 49 rows null. A final page that happens to be full therefore still offers a cursor.
    if (static_cast<int>(listing.alerts.size()) == listing.filter.limit &&
        !listing.alerts.empty()) {
        writer.Int64(listing.alerts.back().id);
    } else {
        writer.Null();
    }
    // The pairs hold pointers, so the lists themselves are not copied.
    for (const auto& list :
         {std::make_pair("rules", &setup.rules), std::make_pair("channels", &setup.channels)}) {
        writer.Key(list.first);
        writer.StartArray();
        for (const std::string& item : *list.second) {
            WriteText(writer, item);
        }
        writer.EndArray();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace query

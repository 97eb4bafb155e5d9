/*
 * Carries an alert's facts through JSON and renders them for people. FactsToJson cuts each text to
 * a bound while writing; FactsFromJson reads the same keys back, putting a default where a member
 * is missing or of another type, so the two must change together. Summary and IsoTime then turn
 * the facts into text without further bounds or escapes.
 */
#include "AlertFacts.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>

#include "AlertText.h"

namespace alerts {

namespace {

constexpr size_t kMaxField = 256;
constexpr size_t kMaxTitle = 512;

std::string StringMember(const rapidjson::Value& object, const char* name)
{
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return {};
    }
    // The length is passed along because a JSON string may hold a zero character, which would end
    // a plain C string early.
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

int64_t IntMember(const rapidjson::Value& object, const char* name, int64_t otherwise)
{
    const auto member = object.FindMember(name);
    // A fraction, a quoted number or one beyond 64 bits counts as absent, too.
    if (member == object.MemberEnd() || !member->value.IsInt64()) {
        return otherwise;
    }
    return member->value.GetInt64();
}

}  // namespace

std::string FactsToJson(const AlertFacts& facts)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto text = [&writer](const char* name, const std::string& value, size_t maxBytes) {
        const std::string bounded = AlertLine(value, maxBytes);
        writer.Key(name);
        writer.String(bounded.data(), static_cast<rapidjson::SizeType>(bounded.size()));
    };
    const auto number = [&writer](const char* name, int64_t value) {
        writer.Key(name);
        writer.Int64(value);
    };
    writer.StartObject();
    text("trigger", facts.trigger, kMaxField);
    text("rule", facts.rule, kMaxField);
    text("kind", facts.kind, kMaxField);
    text("app", facts.app, kMaxField);
    text("version", facts.version, kMaxField);
    text("host_uuid", facts.hostUuid, kMaxField);
    text("host_ip", facts.hostIp, kMaxField);
    number("issue", facts.issueId);
    number("event", facts.eventId);
    text("title", facts.title, kMaxTitle);
    number("count", facts.count);
    number("minutes", facts.minutes);
    number("reason", facts.reason);
    number("fired_ms", facts.firedMs);
    text("link", facts.link, 2048);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool FactsFromJson(const std::string& json, AlertFacts& facts)
{
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    // The object check must come before the lookups: FindMember may be called on an object only.
    // On this return facts is still untouched.
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    facts.trigger = StringMember(document, "trigger");
    facts.rule = StringMember(document, "rule");
    facts.kind = StringMember(document, "kind");
    facts.app = StringMember(document, "app");
    facts.version = StringMember(document, "version");
    facts.hostUuid = StringMember(document, "host_uuid");
    facts.hostIp = StringMember(document, "host_ip");
    facts.issueId = IntMember(document, "issue", 0);
    facts.eventId = IntMember(document, "event", 0);
    facts.title = StringMember(document, "title");
    facts.count = IntMember(document, "count", 0);
    facts.minutes = IntMember(document, "minutes", 0);
    // -1 stands for no reason given, as in a fresh AlertFacts, which keeps it apart from a reason
    // of 0.
    facts.reason = IntMember(document, "reason", -1);
    facts.firedMs = IntMember(document, "fired_ms", 0);
    facts.link = StringMember(document, "link");
    // The trigger is the one member required, since Summary picks its wording by it. By now facts
    // has been overwritten, even when the result is false.
    return !facts.trigger.empty();
}

std::string Summary(const AlertFacts& facts)
{
    const std::string issue = "issue " + std::to_string(facts.issueId);
    const std::string where = " (" + facts.kind + ", " + facts.app + "): ";
    if (facts.trigger == "new-issue") {
        return "new " + issue + where + facts.title;
    }
    if (facts.trigger == "regression") {
        return "regression of resolved " + issue + where + facts.title;
    }
    if (facts.trigger == "spike") {
        return "spike of " + issue + ", " + std::to_string(facts.count) + " events in " +
               std::to_string(facts.minutes) + " min" + where + facts.title;
    }
    // Every trigger not matched above ends here, so a new one needs its own branch. Reason 3 on 5
    // hosts within 10 minutes reads "kill-self reason 3 on 5 hosts in 10 min (kind, app): title".
    return "kill-self reason " + std::to_string(facts.reason) + " on " +
           std::to_string(facts.count) + " hosts in " + std::to_string(facts.minutes) + " min" +
           where + facts.title;
}

std::string IsoTime(int64_t ms)
{
    // Whole seconds go to the calendar and the rest to the fraction: 1500 gives
    // 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The format's widths are minimums: seven ints of up to 11 characters, seven separators and
    // the final zero need 85 bytes at worst.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace alerts

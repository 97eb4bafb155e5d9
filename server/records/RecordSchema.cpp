/*
 * Decides whether a parsed JSON value is a report record, so that later code can read its members
 * without tests. CheckRecord takes the type from the "type" member, picks that type's table and
 * requires exactly the members listed there, each once, with the right JSON type and within its
 * byte limit. The first broken rule ends the check with a reason in words. The order of members in
 * the record does not matter for acceptance. RecordTypeOf looks at the type alone.
 */
#include "RecordSchema.h"

#include <vector>

#include "HostileText.h"

namespace records {
namespace {

enum class JsonType { kString, kInt32 };

struct MemberRule {
    std::string_view name;
    JsonType type;
    size_t maxBytes;  // for strings
};

// Each entry of these tables is both allowed and required, so adding one makes records without it
// fail. "type" is listed too, because the member loop in CheckRecord also meets it and would
// otherwise call it unknown. The order decides only which missing member is named first.
constexpr MemberRule kErrorMembers[] = {
    {"type", JsonType::kString, kMaxShortText},
    {"vm_id", JsonType::kString, kMaxShortText},
    {"app_name", JsonType::kString, kMaxShortText},
    {"identity_ip", JsonType::kString, kMaxShortText},
    {"error_no", JsonType::kInt32, 0},
    {"app_version", JsonType::kString, kMaxShortText},
    {"logdata", JsonType::kString, kMaxErrorText},
    {"uuid", JsonType::kString, kMaxShortText},
};

constexpr MemberRule kFileMembers[] = {
    {"app_name", JsonType::kString, kMaxShortText},
    {"client_ip", JsonType::kString, kMaxShortText},
    {"cur_version", JsonType::kString, kMaxShortText},
    {"type", JsonType::kString, kMaxShortText},
    {"file_type", JsonType::kString, kMaxShortText},
    {"logfile", JsonType::kString, kMaxShortText},
    {"base64", JsonType::kInt32, 0},
    {"vm_id", JsonType::kString, kMaxShortText},
    {"uuid", JsonType::kString, kMaxShortText},
    {"compress", JsonType::kString, kMaxShortText},
    {"logdata", JsonType::kString, kMaxFileData},
};

constexpr MemberRule kCrashMembers[] = {
    {"client_name", JsonType::kString, kMaxShortText},
    {"client_ip", JsonType::kString, kMaxShortText},
    {"client_version", JsonType::kString, kMaxShortText},
    {"type", JsonType::kString, kMaxShortText},
    {"crash_info", JsonType::kString, kMaxDescription},
    {"uuid", JsonType::kString, kMaxShortText},
    {"backtrace_info", JsonType::kString, kMaxBacktrace},
};

constexpr MemberRule kKillSelfMembers[] = {
    {"client_name", JsonType::kString, kMaxShortText},
    {"client_ip", JsonType::kString, kMaxShortText},
    {"client_version", JsonType::kString, kMaxShortText},
    {"kill_reason", JsonType::kInt32, 0},
    {"kill_info", JsonType::kString, kMaxDescription},
    {"type", JsonType::kString, kMaxShortText},
    {"uuid", JsonType::kString, kMaxShortText},
    {"backtrace_info", JsonType::kString, kMaxBacktrace},
};

struct Rules {
    const MemberRule* begin;
    const MemberRule* end;
};

// The kill-self case leaves the switch for the return at the end, so a type added to the enum
// without a case here would be checked against the kill-self table.
Rules RulesOf(RecordType type)
{
    switch (type) {
        case RecordType::kError:
            return {std::begin(kErrorMembers), std::end(kErrorMembers)};
        case RecordType::kFile:
            return {std::begin(kFileMembers), std::end(kFileMembers)};
        case RecordType::kCrash:
            return {std::begin(kCrashMembers), std::end(kCrashMembers)};
        case RecordType::kKillSelf:
            break;
    }
    return {std::begin(kKillSelfMembers), std::end(kKillSelfMembers)};
}

// Serves string values as well as names. The explicit length keeps a zero byte as part of the
// text, so a name that goes on after one is not taken for its shorter beginning.
std::string_view NameOf(const rapidjson::Value& name)
{
    return std::string_view(name.GetString(), name.GetStringLength());
}

// A member name an agent sent, fit for a one-line reason.
std::string Quoted(std::string_view name)
{
    constexpr size_t kShown = 40;
    // The cut comes before the escaping, so the 40 bytes count the text as sent and the shown form
    // may be longer.
    std::string shown = text::EscapeControl(name.substr(0, kShown));
    if (name.size() > kShown) {
        shown += "...";
    }
    return "\"" + shown + "\"";
}

RecordCheck Refuse(RecordType type, std::string reason)
{
    RecordCheck check;
    check.type = type;
    check.reason = std::move(reason);
    return check;
}

bool StringIs(const rapidjson::Value& record, const char* name, std::string_view value)
{
    const auto member = record.FindMember(name);
    return member != record.MemberEnd() && member->value.IsString() &&
           NameOf(member->value) == value;
}

// The wire's names of the four kinds.
bool TypeNamed(std::string_view name, RecordType& type)
{
    // type is written only on a match. The wire's words differ from those RecordTypeName gives for
    // messages: "log" is a "file" record there and "killself" a "kill-self" one.
    if (name == "err_log") {
        type = RecordType::kError;
    } else if (name == "clientcrash") {
        type = RecordType::kCrash;
    } else if (name == "killself") {
        type = RecordType::kKillSelf;
    } else if (name == "log") {
        type = RecordType::kFile;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string_view RecordTypeName(RecordType type)
{
    switch (type) {
        case RecordType::kError:
            return "error";
        case RecordType::kCrash:
            return "crash";
        case RecordType::kKillSelf:
            return "kill-self";
        case RecordType::kFile:
            break;
    }
    return "file";
}

RecordCheck CheckRecord(const rapidjson::Value& record)
{
    if (!record.IsObject()) {
        // Until the type's name is recognised, refusals carry kError as a filler, so their type
        // says nothing about the record.
        return Refuse(RecordType::kError, "the record is not a JSON object");
    }
    const auto typeMember = record.FindMember("type");
    if (typeMember == record.MemberEnd() || !typeMember->value.IsString()) {
        return Refuse(RecordType::kError, "the record has no string member \"type\"");
    }
    const std::string_view typeName = NameOf(typeMember->value);
    RecordType type = RecordType::kError;
    if (!TypeNamed(typeName, type)) {
        return Refuse(RecordType::kError,
                      "the record's \"type\" " + Quoted(typeName) + " is not a report kind");
    }
    const std::string kind = std::string(RecordTypeName(type)) + " record";
    const Rules rules = RulesOf(type);

    // One flag for each rule, at the rule's index in the table; the flags reveal both repeated and
    // missing members.
    std::vector<bool> seen(static_cast<size_t>(rules.end - rules.begin), false);
    for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
        const std::string_view name = NameOf(member->name);
        const MemberRule* rule = rules.begin;
        while (rule != rules.end && rule->name != name) {
            ++rule;
        }
        if (rule == rules.end) {
            return Refuse(type, "the " + kind + " has an unknown member " + Quoted(name));
        }
        const size_t index = static_cast<size_t>(rule - rules.begin);
        // RapidJSON keeps both members when a name occurs twice, while a lookup by name finds the
        // first. Refusing the repeat means later lookups have just one value to find.
        if (seen[index]) {
            return Refuse(type, "the " + kind + " has the member " + Quoted(name) + " twice");
        }
        seen[index] = true;
        if (rule->type == JsonType::kString) {
            if (!member->value.IsString()) {
                return Refuse(type, "the " + kind + "'s " + Quoted(name) + " is not a string");
            }
            if (member->value.GetStringLength() > rule->maxBytes) {
                return Refuse(type, "the " + kind + "'s " + Quoted(name) + " is longer than " +
                                        std::to_string(rule->maxBytes) + " bytes");
            }
        } else if (!member->value.IsInt()) {
            // Reached for 2147483648 (out of range), for 1.0 (a floating-point number) and for "1"
            // (a string).
            return Refuse(type, "the " + kind + "'s " + Quoted(name) +
                                    " is not a whole number of at most 32 bits");
        }
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            return Refuse(type, "the " + kind + " has no member " + Quoted(rules.begin[i].name));
        }
    }
    // Runs after the loops, which have shown that these members exist and that "base64" is an
    // integer, as operator[] and GetInt need. Only one combination of the three values is
    // accepted.
    if (type == RecordType::kFile) {
        if (!StringIs(record, "file_type", "core")) {
            return Refuse(type, "the file record's \"file_type\" is not \"core\"");
        }
        if (record["base64"].GetInt() != 1) {
            return Refuse(type, "the file record's \"base64\" is not 1");
        }
        if (!StringIs(record, "compress", "zlib")) {
            return Refuse(type, "the file record's \"compress\" is not \"zlib\"");
        }
    }
    RecordCheck check;
    check.ok = true;
    check.type = type;
    return check;
}

// A quick look at the type, which does not tell whether the record would pass CheckRecord. On
// false, type is left as it was.
bool RecordTypeOf(const rapidjson::Value& record, RecordType& type)
{
    if (!record.IsObject()) {
        return false;
    }
    const auto member = record.FindMember("type");
    return member != record.MemberEnd() && member->value.IsString() &&
           TypeNamed(NameOf(member->value), type);
}

}  // namespace records

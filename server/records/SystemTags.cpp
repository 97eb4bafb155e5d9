/*
 * Turns a host's system information text into (tag, value) pairs, and finds that text inside an
 * event's JSON record. EventSystemTags picks the record member by event kind and parses the JSON,
 * SystemInformationOf cuts off the caller's text before the kernel's name, and SystemTags splits
 * the rest at semicolons. The position of the first part and the endings of the later ones decide
 * which tag each gets. Values pass through Add, which trims and bounds them and drops empty ones.
 */
#include "SystemTags.h"

#include <rapidjson/document.h>

namespace records {
namespace {

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

bool EndsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool AllDigits(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Cut to kMaxTagValue bytes, not inside a UTF-8 sequence.
std::string Bounded(std::string_view value)
{
    if (value.size() <= kMaxTagValue) {
        return std::string(value);
    }
    size_t end = kMaxTagValue;
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at byte
    // 99, bytes 100 and 101 continue it, so end steps back from 100 to 99 and the whole character
    // is left out.
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) {
        --end;
    }
    return std::string(value.substr(0, end));
}

void Add(Tags& tags, const char* tag, std::string_view value)
{
    value = Trimmed(value);
    if (!value.empty()) {
        tags.emplace_back(tag, Bounded(value));
    }
}

// "Linux 6.1.0-18-amd64 x86_64": the kernel's name, release and machine.
void AddKernel(Tags& tags, std::string_view part)
{
    const size_t first = part.find(' ');
    Add(tags, "os", part.substr(0, first));
    if (first == std::string_view::npos) {
        return;
    }
    // Trimmed again so that extra spaces between name and release do not give an empty release.
    const std::string_view rest = Trimmed(part.substr(first + 1));
    const size_t second = rest.find(' ');
    Add(tags, "kernel", rest.substr(0, second));
    if (second != std::string_view::npos) {
        Add(tags, "arch", rest.substr(second + 1));
    }
}

}  // namespace

Tags SystemTags(std::string_view information)
{
    Tags tags;
    information = Trimmed(information);
    if (information.substr(0, 6) != "Linux ") {
        return tags;
    }
    bool first = true;
    // Each pass takes one "; "-separated part: bounded by the text's length.
    while (!information.empty()) {
        const size_t end = information.find(';');
        const std::string_view part = Trimmed(information.substr(0, end));
        // The separator is dropped here; the space after it goes when the next part is trimmed.
        information =
            end == std::string_view::npos ? std::string_view() : information.substr(end + 1);
        if (first) {
            AddKernel(tags, part);
            first = false;
        } else if (EndsWith(part, " CPUs") || EndsWith(part, " CPU")) {
            // "4 CPUs" gives "4". A count that is not all digits is dropped and does not fall
            // through to the distribution.
            const std::string_view count = part.substr(0, part.rfind(' '));
            if (AllDigits(count)) {
                Add(tags, "cpus", count);
            }
        } else if (EndsWith(part, " memory")) {
            // 7 is the length of " memory", so "15.6 GiB memory" leaves "15.6 GiB".
            Add(tags, "memory", part.substr(0, part.size() - 7));
        } else {
            Add(tags, "distribution", part);
        }
    }
    return tags;
}

std::string_view SystemInformationOf(std::string_view description)
{
    if (description.substr(0, 6) == "Linux ") {
        return description;
    }
    const size_t at = description.find(" Linux ");
    // Skips the space before the match, so that the result begins with "Linux " as SystemTags
    // requires.
    return at == std::string_view::npos ? std::string_view() : description.substr(at + 1);
}

Tags EventSystemTags(const model::Event& event)
{
    const char* member = event.kind == model::EventKind::kCrash      ? "crash_info"
                         : event.kind == model::EventKind::kKillSelf ? "kill_info"
                                                                     : nullptr;
    if (member == nullptr) {
        return {};
    }
    rapidjson::Document record;
    record.Parse(event.record.data(), event.record.size());
    if (record.HasParseError() || !record.IsObject()) {
        return {};
    }
    const auto found = record.FindMember(member);
    if (found == record.MemberEnd() || !found->value.IsString()) {
        return {};
    }
    const std::string_view description(found->value.GetString(), found->value.GetStringLength());
    // The description points into the parsed document, which lives until the tags have been copied
    // out as strings.
    return SystemTags(SystemInformationOf(description));
}

}  // namespace records

#include "ServerSettings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "CommandTable.h"

namespace cli {

namespace {

void Cleanse(std::string& text)
{
    if (!text.empty()) {
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

// A key as a message may show it: printable ASCII, at most 40 characters.
std::string Shown(const std::string& key)
{
    std::string shown;
    for (const char c : key.substr(0, 40)) {
        shown += (c >= 0x21 && c <= 0x7E) ? c : '?';
    }
    return key.size() > 40 ? shown + "..." : shown;
}

std::string Lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What a wrong key should have been, or empty.
std::string KnownKeyLike(const std::string& key)
{
    const std::string lowered = Lowered(key);
    for (const std::string& known : KnownSettingKeys()) {
        if (known == lowered || known == SettingKey(lowered)) {
            return known;
        }
    }
    return {};
}

}  // namespace

ServerSettings::~ServerSettings()
{
    Wipe();
}

void ServerSettings::Wipe()
{
    for (settings::Entry& entry : m_entries) {
        Cleanse(entry.value);
        // A line without '=' keeps its whole text as its key.
        Cleanse(entry.key);
    }
    m_entries.clear();
}

bool ServerSettings::Load(const std::string& path, std::string& error)
{
    std::string text;
    m_unreadable = !settings::LoadText(path, text);
    if (m_unreadable) {
        m_path = path;
        error = "cannot read the settings file " + path + " (missing, unreadable or larger than " +
                std::to_string(settings::kMaxFileSize) + " bytes)";
        return false;
    }
    const bool ok = Parse(path, text, error);
    Cleanse(text);
    return ok;
}

bool ServerSettings::Parse(const std::string& path, const std::string& text, std::string& error)
{
    Wipe();
    m_path = path;
    m_entries = settings::ParseEntries(text);
    const std::vector<std::string>& known = KnownSettingKeys();
    for (const settings::Entry& entry : m_entries) {
        // The text of a line without '=' is not shown: it may be a bare key.
        if (!entry.hasEquals || entry.key.empty()) {
            error = Where(entry) +
                    " is not \"key = value\" (a comment is a whole line starting "
                    "with '#')";
            Wipe();
            return false;
        }
        if (std::find(known.begin(), known.end(), entry.key) != known.end()) {
            continue;
        }
        error = Where(entry) + ": unknown key \"" + Shown(entry.key) + "\"";
        const std::string like = KnownKeyLike(entry.key);
        if (!like.empty()) {
            error += "; keys are case-sensitive and use '_': " + like;
        } else {
            error += " (vexil-report --help lists the keys)";
        }
        Wipe();
        return false;
    }
    return true;
}

const settings::Entry* ServerSettings::Find(const std::string& key) const
{
    const settings::Entry* found = nullptr;
    for (const settings::Entry& entry : m_entries) {
        if (entry.key == key) {
            found = &entry;
        }
    }
    return found;
}

std::vector<const settings::Entry*> ServerSettings::FindAll(const std::string& key) const
{
    std::vector<const settings::Entry*> found;
    for (const settings::Entry& entry : m_entries) {
        if (entry.key == key) {
            found.push_back(&entry);
        }
    }
    return found;
}

std::string ServerSettings::Where(const settings::Entry& entry) const
{
    return m_path + " line " + std::to_string(entry.line);
}

bool ServerSettings::TakePayloadKey(codec::SecretText& key, std::string& error)
{
    // Of several lines, the last, as Find.
    settings::Entry* entry = nullptr;
    for (settings::Entry& candidate : m_entries) {
        if (candidate.key == "payload_key") {
            entry = &candidate;
        }
    }
    if (entry == nullptr) {
        error = m_path + " has no payload_key";
        return false;
    }
    if (!settings::IsValidPayloadKey(entry->value)) {
        error = "the payload_key in " + Where(*entry) + " is not 8 printable ASCII characters";
        return false;
    }
    const bool kept = key.Assign(entry->value);
    Cleanse(entry->value);
    if (!kept) {
        error = "no memory for the payload_key";
    }
    return kept;
}

std::string ServerSettings::ConsoleToken() const
{
    const settings::Entry* entry = Find("console_token");
    return entry == nullptr ? std::string() : entry->value;
}

}  // namespace cli

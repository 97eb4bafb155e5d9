#pragma once

// The server's settings file, read alike by every command.

#include <string>
#include <vector>

#include "LockedBuffer.h"
#include "SettingsFile.h"

namespace cli {

// The server's settings file (--conf FILE), read the same way by every
// command: the agents' format (a copy of an agent's report.conf will do),
// but a line that is not "key = value" or a key no command knows is an
// error naming the file and the line, so that a typo never goes unseen.
// The values may hold secrets (payload_key, console_token, a database
// password in store =): they are never part of an error and are wiped when
// the object goes.
class ServerSettings {
public:
    ServerSettings() = default;
    ~ServerSettings();
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;

    // False with a message when the file cannot be read or is not right.
    bool Load(const std::string& path, std::string& error);
    // After a failed Load, the exit status: 1 when the file could not be
    // read, 2 (wrong usage) when it holds what no command takes.
    int FailureStatus() const { return m_unreadable ? 1 : 2; }
    // The same for a text, named path in the messages.
    bool Parse(const std::string& path, const std::string& text, std::string& error);

    const std::string& path() const { return m_path; }
    // The line that sets key (of several, the last, as the agents read it);
    // null when none does.
    const settings::Entry* Find(const std::string& key) const;
    // Every line that sets key, in the file's order (debuginfo may repeat).
    std::vector<const settings::Entry*> FindAll(const std::string& key) const;
    // "FILE line N", for a message about a value.
    std::string Where(const settings::Entry& entry) const;

    // payload_key, exactly 8 characters in 0x20..0x7E, moved into key's
    // locked memory: the settings keep no copy of it (a second call finds
    // none).
    bool TakePayloadKey(codec::SecretText& key, std::string& error);
    // console_token, empty when there is none.
    std::string ConsoleToken() const;

private:
    void Wipe();

    std::string m_path;
    bool m_unreadable = false;
    std::vector<settings::Entry> m_entries;
};

}  // namespace cli

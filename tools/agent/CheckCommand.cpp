// vexil-agent-tool check --app-dir DIR: reads an application's report settings as
// the library does and says in plain words what stands between its reports
// and the server. It never prints the payload key.
#include <curl/curl.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SettingsFile.h"
#include "ToolCommands.h"
#include "ToolHelp.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/TimeUtil.h"

namespace agent {

namespace {

// Covers one whole request. CheckWithServer() sends up to two, so the check can wait about 20
// seconds.
constexpr long kProbeTimeoutMs = 10000;
// The tail a kill-self replay sends after it: a typical n of SendLastLog.
constexpr long long kTypicalLastLogBytes = 15360;
// A record of no report kind: a server that can decrypt it refuses it
// without storing anything.
constexpr char kProbeRecord[] = "{\"type\":\"vexil_report_check\"}";

// Prints each finding at once and remembers only whether a problem was among them. The flag is
// never cleared, and RunCheck() takes the last line and the exit status from it; Ok() and Note()
// leave it alone, even for a warning.
struct Findings {
    bool problem = false;

    void Ok(const std::string& text) { std::printf("ok:      %s\n", text.c_str()); }
    void Problem(const std::string& text)
    {
        problem = true;
        std::printf("problem: %s\n", text.c_str());
    }
    void Note(const std::string& text) { std::printf("         %s\n", text.c_str()); }
};

// Bytes of a refused settings value shown to the operator.
constexpr size_t kShownValue = 80;

// A settings text as the operator may see it: printable ASCII, every other
// byte as \xNN, at most maxBytes of it.
std::string Escaped(const std::string& text, size_t maxBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text.substr(0, maxBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E) {
            shown += c;
        } else {
            // The high half of the byte comes first: 0x1B is shown as \x1b. Control bytes of the
            // file thus do not reach the terminal as such.
            shown += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
        }
    }
    // maxBytes counts bytes of text, not characters shown: 80 unprintable bytes become 320
    // characters before the dots.
    return text.size() > maxBytes ? shown + "..." : shown;
}

std::string SettingsPathFor(const std::string& appDir)
{
    const char* named = ::getenv("VEXIL_REPORT_CONF");
    // A variable that is set but empty counts as not set.
    if (named != nullptr && *named != '\0') {
        return named;
    }
    return appDir + "/conf/report.conf";
}

// The lines of the file, for saying where a setting stands; what the
// library reads is values.
struct SettingsLines {
    std::vector<settings::Entry> entries;

    // Keeps the order of entries; NoteRepeats() relies on it when it calls the last element the
    // winning line.
    std::vector<size_t> LinesOf(const std::string& key) const
    {
        std::vector<size_t> lines;
        for (const settings::Entry& entry : entries) {
            if (entry.hasEquals && entry.key == key) {
                lines.push_back(entry.line);
            }
        }
        return lines;
    }
    // A line whose key is key in another case ("Payload_Key"), or 0.
    const settings::Entry* OtherCase(const std::string& key) const
    {
        for (const settings::Entry& entry : entries) {
            // An exact match is skipped, as only a misspelt case is of interest. The sizes must be
            // equal before std::equal runs, because it reads as many characters of entry.key as
            // key has. The casts are needed because tolower is undefined for negative char values.
            if (entry.hasEquals && entry.key != key && entry.key.size() == key.size() &&
                std::equal(key.begin(), key.end(), entry.key.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                // Points into entries, so it holds only while that vector is left unchanged.
                return &entry;
            }
        }
        return nullptr;
    }
};

// The library reads "key = value # note" as the value "value # note".
void NoteComment(const std::string& value, Findings& findings)
{
    if (value.find('#') != std::string::npos) {
        findings.Note(
            "a '#' after a value is part of the value: a comment is a whole line "
            "starting with '#'");
    }
}

void NoteOtherCase(const SettingsLines& lines, const std::string& key, Findings& findings)
{
    const settings::Entry* other = lines.OtherCase(key);
    if (other != nullptr) {
        findings.Note("keys are case-sensitive: line " + std::to_string(other->line) + " has \"" +
                      Escaped(other->key, kShownValue) + "\", the library reads only \"" + key +
                      "\"");
    }
}

// A key set twice: the library takes the last line.
void NoteRepeats(const SettingsLines& lines, Findings& findings)
{
    // The two settings this check reads.
    for (const char* key : {"server", "payload_key"}) {
        const std::vector<size_t> at = lines.LinesOf(key);
        if (at.size() < 2) {
            continue;
        }
        std::string list;
        for (size_t i = 0; i < at.size(); ++i) {
            list += (i == 0 ? "" : i + 1 == at.size() ? " and " : ", ") + std::to_string(at[i]);
        }
        // Said through Ok() because a repeated key does not stop reports: the check can still
        // succeed.
        findings.Ok(std::string("warning: ") + key + " is set on lines " + list + "; line " +
                    std::to_string(at.back()) + " wins (the last one)");
    }
}

// The file as the library would read it; false with the problem said.
bool ReadSettings(const std::string& path, settings::Values& values, SettingsLines& lines,
                  Findings& findings)
{
    struct stat st;
    // Looking at the file before opening it lets the tool tell a missing file from one it may not
    // look at, and keeps it from opening something like a pipe, where the open could block.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            findings.Problem("there is no settings file " + path +
                             ": the library sends no report without it");
        } else {
            findings.Problem("cannot look at " + path + ": " + std::strerror(errno));
        }
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        findings.Problem(path + " is not a regular file");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > settings::kMaxFileSize) {
        findings.Problem(path + " is larger than " + std::to_string(settings::kMaxFileSize) +
                         " bytes: the library does not read it");
        return false;
    }
    // Opened only to learn the reason of a failure from errno; LoadText() below tells just true or
    // false.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        findings.Problem("cannot read " + path + ": " + std::strerror(errno) +
                         " (the agent's user must be able to read it)");
        return false;
    }
    probe.close();
    std::string text;
    if (!settings::LoadText(path, text)) {
        findings.Problem("cannot read " + path);
        return false;
    }
    // The text is parsed twice: values holds the settings to check, entries the line numbers for
    // the messages.
    values = settings::Parse(text);
    lines.entries = settings::ParseEntries(text);
    if (!text.empty()) {
        // The text holds the payload key, so it is wiped once both parsers are done with it.
        // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not
        // read again.
        OPENSSL_cleanse(&text[0], text.size());
    }
    findings.Ok("the settings file " + path + " is readable");
    // The mask takes the permission bits of group and others: 0640 leaves 0040 and gets the note,
    // 0600 leaves 0. It is advice and does not fail the check.
    if ((st.st_mode & 0077) != 0) {
        findings.Note("it holds the payload key and others may read it: chmod 600 is enough");
    }
    return true;
}

// key is set only when true is returned. The messages give the length of a bad value but not the
// value, so that the key does not end up on a screen or in a log.
bool CheckKey(const settings::Values& values, const SettingsLines& lines, std::string& key,
              Findings& findings)
{
    const auto found = values.find("payload_key");
    if (found == values.end()) {
        findings.Problem("no payload_key line: without the key nothing is encrypted or sent");
        NoteOtherCase(lines, "payload_key", findings);
        return false;
    }
    const std::string& value = found->second;
    if (value.empty()) {
        findings.Problem("payload_key has no value");
        return false;
    }
    if (!settings::IsValidPayloadKey(value)) {
        // The length is looked at first; a refused value of the right length is put down to its
        // characters.
        if (value.size() != 8) {
            findings.Problem("payload_key is " + std::to_string(value.size()) +
                             " characters long; it must be exactly 8");
            findings.Note("a key that begins or ends with a blank is written in double quotes:");
            findings.Note("payload_key = \" Ab3$efg\"");
            // A comment on the same line is one way to a wrong length: "abcdefgh # note" counts as
            // 15 characters.
            NoteComment(value, findings);
        } else {
            findings.Problem(
                "payload_key holds a character outside printable ASCII (0x20 to 0x7E)");
        }
        return false;
    }
    findings.Ok("payload_key has the form of a key (8 printable characters; not shown)");
    key = value;
    return true;
}

bool CheckServer(const settings::Values& values, const SettingsLines& lines, std::string& server,
                 Findings& findings)
{
    const auto found = values.find("server");
    // A missing line and an empty value are reported alike, and a key written in another case may
    // explain the first.
    if (found == values.end() || found->second.empty()) {
        findings.Problem("no server line: the library posts nothing");
        NoteOtherCase(lines, "server", findings);
        return false;
    }
    if (!settings::IsValidServer(found->second)) {
        findings.Problem("the server value \"" + Escaped(found->second, kShownValue) +
                         "\" is refused: give a host name, an IPv4 address or a bracketed "
                         "IPv6 address, with an optional :port, and nothing else (no http://, "
                         "no path)");
        NoteComment(found->second, findings);
        return false;
    }
    // Set only after validation, since CheckWithServer() builds its URL from it.
    server = found->second;
    findings.Ok("server " + server + ": reports go to http://" + server + "/update");
    return true;
}

// Returning the full size tells libcurl that the data was taken; any other number would abort the
// transfer. Without a callback libcurl would write the response body to stdout, among the
// findings.
size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The HTTP status of one POST of body, or 0 with the transport's error.
long Post(const std::string& url, const std::string& body, std::string& error)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        error = "libcurl could not start";
        return 0;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name with nothing after the colon removes the header: libcurl then does not
    // announce a larger body with Expect and wait for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must stay alive until the transfer is done. The size
    // is given separately and not found by looking for a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    long status = 0;
    const CURLcode result = curl_easy_perform(curl);
    // An HTTP error such as 403 is a completed transfer too and comes back as its status. Only a
    // failure below HTTP leaves 0, which the caller takes as no answer.
    if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    } else {
        // libcurl may leave the buffer empty, and then the general text for the code stands in.
        error = message[0] != '\0' ? message : curl_easy_strerror(result);
    }
    // The list belongs to this function and the handle refers to it, so it is freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

// The probe record sealed as the library seals a report.
bool ProbeEnvelope(const std::string& key, std::string& envelope)
{
    std::string cipher;
    if (!zub::CAlgorithmUtil::xxAesEncrypt(key, kProbeRecord, cipher)) {
        return false;
    }
    // The cipher text is binary; as hex digits it fits into a JSON string without escapes.
    envelope = "{\"version\":1,\"data\":\"" + zub::CAlgorithmUtil::toHex(cipher) + "\"}";
    return true;
}

// A key surely not the configured one.
std::string OtherKey(const std::string& key)
{
    // Both candidates have 8 characters, the length a key must have. A configured "check-00" gives
    // "check-01", any other key gives "check-00".
    return key == "check-00" ? "check-01" : "check-00";
}

// Whether the server takes the key, told by a probe under it against one
// under another key: a server that tells them apart decrypted the first.
void CheckWithServer(const std::string& server, const std::string& key, bool keyUsable,
                     Findings& findings)
{
    const std::string url = "http://" + server + "/update";
    // Without a usable key the probe still goes out under a made-up one, to learn at least whether
    // the server answers.
    const std::string probeKey = keyUsable ? key : std::string("check-00");
    std::string probe;
    std::string wrongProbe;
    // Both envelopes are made before anything is sent, so a cipher failure is reported without a
    // request.
    if (!ProbeEnvelope(probeKey, probe) || !ProbeEnvelope(OtherKey(probeKey), wrongProbe)) {
        findings.Problem("the host's cipher refused the key: the library cannot encrypt with it");
        return;
    }
    std::string error;
    const long status = Post(url, probe, error);
    if (status == 0) {
        findings.Problem("cannot reach the server at " + url + ": " + error);
        return;
    }
    // The bad key was already reported by CheckKey(), so there is nothing to compare.
    if (!keyUsable) {
        findings.Ok("the server at " + url + " answers (HTTP " + std::to_string(status) + ")");
        return;
    }
    // Same address and same record, only the key differs, so a different status points to the key.
    const long wrongStatus = Post(url, wrongProbe, error);
    if (wrongStatus == 0) {
        findings.Problem("the server at " + url + " stopped answering: " + error);
        return;
    }
    const std::string figures = "HTTP " + std::to_string(status) + " to a probe under this key, " +
                                std::to_string(wrongStatus) + " under another";
    // Any difference counts, whatever the numbers: 400 against 403 means the first probe was
    // decrypted. From here on both statuses are equal and one stands for both: 403 twice is a
    // refused key, 404 twice a server without the intake, 200 twice leaves the question open.
    if (status != wrongStatus) {
        findings.Ok("the server takes this payload key (" + figures + ")");
        return;
    }
    if (status == 403) {
        findings.Problem("the server answers but refuses this payload key (" + figures +
                         "): its key differs from the one in the settings file");
        return;
    }
    if (status == 404 || status == 405) {
        findings.Problem("the server at " + url + " has no report intake (" + figures +
                         "): is it the report server?");
        return;
    }
    findings.Problem("the server answers the same whatever the key (" + figures +
                     "): it could not be told whether it takes this one");
}

// SendLastLog(n) reads the last n bytes of today's log: a shorter log
// sends nothing and returns false, which a test on a fresh host meets.
void NoteLastLog(const std::string& appDir, Findings& findings)
{
    const std::string path = appDir + "/data/data." +
                             std::to_string(zub::CTimeUtil::GetCurrentDataTime().GetDayOfWeek());
    struct stat st;
    // -1 stands for a log that could not be looked at and gives the words "not there yet", while
    // an empty log is reported as 0 bytes.
    const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    // A log of exactly 15360 bytes is long enough; at 15359 the note appears. It is only a note,
    // as a short log is normal on a new host.
    if (size >= kTypicalLastLogBytes) {
        return;
    }
    findings.Note("note: SendLastLog(n) sends nothing and returns false while today's log (" +
                  path + ") is shorter than n bytes; it is " +
                  (size < 0 ? std::string("not there yet") : std::to_string(size) + " bytes") +
                  ", so SendLastLog(" + std::to_string(kTypicalLastLogBytes) +
                  ") would return false");
}

void PrintCheckUsage()
{
    PrintToolUsageLine("check", stderr);
}

}  // namespace

int RunCheck(const std::vector<std::string>& args)
{
    // Just the two-word form is taken: "--app-dir=/srv/app" is one argument and gets the usage
    // line.
    if (args.size() != 2 || args[0] != "--app-dir" || args[1].empty()) {
        PrintCheckUsage();
        return kExitUsage;
    }
    std::string appDir = args[1];
    // Keeps the paths built from it free of double slashes: "/srv/app//" becomes "/srv/app". The
    // size test leaves "/" itself alone.
    while (appDir.size() > 1 && appDir.back() == '/') {
        appDir.pop_back();
    }
    Findings findings;
    settings::Values values;
    const std::string path = SettingsPathFor(appDir);
    SettingsLines lines;
    // Without readable settings there is no key or server to check, but the note on today's log
    // below is still given.
    if (ReadSettings(path, values, lines, findings)) {
        NoteRepeats(lines, findings);
        std::string key;
        std::string server;
        // The result is kept and does not end the check, so one run can report a bad key and a bad
        // server together.
        const bool keyUsable = CheckKey(values, lines, key, findings);
        if (CheckServer(values, lines, server, findings)) {
            // Has to come before Post() makes its first handle, and is needed only when there is a
            // server to ask.
            curl_global_init(CURL_GLOBAL_DEFAULT);
            CheckWithServer(server, key, keyUsable, findings);
        }
    }
    NoteLastLog(appDir, findings);
    // Both texts take the one argument, the directory without its trailing slashes.
    std::printf(findings.problem ? "reports from %s cannot get through as things stand\n"
                                 : "reports from %s can get through\n",
                appDir.c_str());
    return findings.problem ? kExitFailed : kExitOk;
}

}  // namespace agent

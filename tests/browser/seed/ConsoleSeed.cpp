// Fills a store for the console's browser tests and its speed benchmark:
//   console-seed (--out DIR | --store URL --blobs DIR) [--issues N --events M] [--fixtures]
// --issues/--events: N issues of every kind over M events, spread over the
// last 14 days, on 500 hosts; --fixtures: the few events whose rendering
// the browser tests check (a processed core dump with its content, a memory
// map summary, a log tail's line count, texts that are markup, an issue
// whose older event was stored last, one quiet for days). Prints the
// fixtures' event ids as JSON on its last line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BlobStore.h"
#include "Encoding.h"
#include "HexText.h"
#include "Store.h"

namespace {

// The LL suffix makes arithmetic with this constant 64-bit, in line with the millisecond times it
// is added to or taken from.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// Bulk indexes this table with the issue number modulo 6, so a kind added or removed here needs
// that 6 changed as well.
constexpr model::EventKind kKinds[] = {model::EventKind::kError,    model::EventKind::kLastLog,
                                       model::EventKind::kCrash,    model::EventKind::kKillSelf,
                                       model::EventKind::kCoreDump, model::EventKind::kMemoryMap};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The host number is padded to 12 digits, so host 7 ends in 000000000007. The result is 36
// characters, which fits the buffer with its terminator, and the same number gives the same host
// on each call.
std::string Uuid(int host)
{
    char text[40];
    std::snprintf(text, sizeof text, "5eed0000-0000-4000-8000-%012d", host);
    return text;
}

// Builds an event with plain defaults that Fixtures then overrides field by field. The title goes
// into the JSON record as it stands, so it must hold no double quotes or backslashes unless the
// caller replaces the record.
model::Event MakeEvent(model::EventKind kind, const std::string& app, const std::string& key,
                       const std::string& title, int host, int64_t receivedMs)
{
    model::Event event;
    event.receivedMs = receivedMs;
    event.peer = "127.0.0.1:40000";
    event.kind = kind;
    event.app = app;
    // Keeps the last octet between 1 and 250. Hosts 0 and 250 therefore share an address, and only
    // the UUID tells them apart.
    event.hostIp = "198.51.100." + std::to_string(host % 250 + 1);
    event.hostUuid = Uuid(host);
    event.clientVersion = "5." + std::to_string(host % 3) + ".0";
    event.hasCode = kind == model::EventKind::kError || kind == model::EventKind::kKillSelf;
    event.code = 17;
    event.title = title;
    // Kind, app and key alone decide the fingerprint. Events that differ in title, host or time
    // still share it, which is how one issue collects events from several hosts, while a new key
    // starts another issue.
    event.fingerprint =
        text::Sha256Hex(std::string(model::EventKindName(kind)) + "|" + app + "|" + key);
    event.groupingVersion = 1;
    event.record = "{\"type\":\"seeded\",\"logdata\":\"" + title + "\"}";
    event.bodySize = 600;
    return event;
}

// Appends the batch and empties it for reuse. An empty batch succeeds without touching the store;
// after a failure the batch keeps its events and the error has already been printed.
bool Flush(store::Store& store, std::vector<model::Event>& batch)
{
    if (batch.empty()) {
        return true;
    }
    std::string error;
    if (!store.Append(batch, error)) {
        std::fprintf(stderr, "console-seed: %s\n", error.c_str());
        return false;
    }
    batch.clear();
    return true;
}

// Needs issues above 0 whenever there are events, since it divides by it, and at least as many
// events as issues if each issue is to get one. The checks in main ensure both.
bool Bulk(store::Store& store, int issues, int64_t events, int64_t nowMs)
{
    std::vector<model::Event> batch;
    batch.reserve(5000);
    // A fixed starting value gives the same sequence of issues, hosts and ages on each run, so
    // only the current time shifts the data. It must not be zero, because the shifts and XORs
    // below would then yield zero forever.
    uint64_t random = 88172645463325252ULL;
    const auto next = [&random] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return random;
    };
    for (int64_t n = 0; n < events; ++n) {
        // Every issue gets an event first; the rest fall unevenly (a few
        // issues get most), as in a real fleet.
        const int issue = n < issues ? static_cast<int>(n)
                                     : static_cast<int>((next() % issues) * (next() % 100) / 100);
        // Kind and app follow from the issue number, so all events of an issue agree on them and
        // share a fingerprint. Issue 45 is kind 45 % 6 = 3, kKillSelf, in agent-5.
        const model::EventKind kind = kKinds[issue % 6];
        const std::string app = "agent-" + std::to_string(issue % 40);
        const int host = static_cast<int>(next() % 500);
        // The age is drawn independently of n, so events are not stored in time order. It stays
        // below 14 days, or 1,209,600,000 ms.
        const int64_t when = nowMs - static_cast<int64_t>(next() % (14 * kDayMs));
        batch.push_back(MakeEvent(kind, app, std::to_string(issue),
                                  "seeded problem " + std::to_string(issue) + " in " + app, host,
                                  when));
        // Writing in groups of 5000 bounds the memory used. For 12,000 events this runs twice, and
        // the last 2000 go out with the Flush after the loop.
        if (batch.size() == 5000 && !Flush(store, batch)) {
            return false;
        }
    }
    return Flush(store, batch);
}

// A frame's function as a C++ program's templates spell it.
constexpr const char* kLongSignature =
    "std::_Function_handler<void (std::shared_ptr<vexil::scan::Rule const> const&, "
    "std::map<std::string, std::vector<std::pair<int, std::string>>> const&), "
    "vexil::scan::Engine::Start(std::function<bool (vexil::scan::Event const&)>)::{lambda(auto:1 "
    "const&, auto:2 const&)#1}>::_M_invoke(std::_Any_data const&, "
    "std::shared_ptr<vexil::scan::Rule "
    "const> const&, std::map<std::string, std::vector<std::pair<int, std::string>>> const&)";

// Adds the fixture events and fills ids with a JSON object naming them; ids is left as it was on
// failure. The ids are read back from the vectors after Append, so those vectors must keep their
// order and contents until the end.
bool Fixtures(store::Store& store, int64_t nowMs, std::string& ids)
{
    std::vector<model::Event> batch;
    model::Event dump = MakeEvent(model::EventKind::kCoreDump, "seed-agent", "dump",
                                  "SIGSEGV in Parser::Read", 1, nowMs - 60000);
    // The length is given because the content holds a zero byte, where a plain C string would end.
    // The literal is split after \x7f since the E of ELF is a hex digit and would be read as part
    // of the escape.
    const std::string content = std::string(
        "\x7f"
        "ELF seeded core\0\x01\x02\xff",
        20);
    std::string error;
    // Put also fills in blobSha256, so it has to run before the record below, which quotes that
    // hash. A result other than kStored ends the seeding.
    if (store.Blobs().Put(content, dump.blobSha256, error) !=
        store::BlobStore::PutResult::kStored) {
        std::fprintf(stderr, "console-seed: %s\n", error.c_str());
        return false;
    }
    dump.blobSize = static_cast<int64_t>(content.size());
    dump.fileName = "seed-agent_b1797897600_g3f2c9e1_core.4242";
    dump.analysisStatus = "done";
    dump.analysis =
        "{\"signal\":11,\"signal_name\":\"SIGSEGV\",\"program\":\"/opt/vexil/bin/seed-agent\","
        "\"args\":\"seed-agent --rules /etc/vexil\",\"crashing_thread\":1,\"threads\":["
        "{\"tid\":4242,\"name\":\"seed-agent\",\"frames\":[{\"pc\":\"0x7f0000001000\","
        "\"module\":\"libc.so.6\",\"offset\":\"0x91000\",\"function\":\"__poll\"}]},"
        "{\"tid\":4243,\"name\":\"parser\",\"frames\":[{\"pc\":\"0x55d0c0a01234\","
        "\"module\":\"seed-agent\",\"offset\":\"0x1234\",\"function\":\"Parser::Read()\","
        "\"file\":\"parser.cpp\",\"line\":42,\"context\":{\"first_line\":40,\"lines\":["
        "\"void Parser::Read() {\",\"    // <script>alert('source')</script>\","
        "\"    *cursor = '\\\\0'; <img src=x onerror=alert('line')>\",\"}\"],"
        "\"origin\":\"sources\"}},{\"pc\":\"0x55d0c0a01777\",\"module\":\"seed-agent\","
        "\"offset\":\"0x1777\",\"function\":\"" +
        std::string(kLongSignature) +
        "\"},{\"pc\":\"0x55d0c0a00f11\",\"module\":\"seed-agent\","
        "\"offset\":\"0xf11\",\"function\":\"main\",\"file\":\"main.cpp\",\"line\":7}]}]}";
    dump.record = "{\"app_name\":\"vexil_client\",\"logfile\":\"" + dump.fileName +
                  "\",\"blob_sha256\":\"" + dump.blobSha256 + "\"}";
    // The position in batch matters, because the ids at the end are looked up by index: dump 0,
    // map 1, tail 2, longTail 3, hostile 4. A new event belongs after these.
    batch.push_back(dump);

    model::Event map = MakeEvent(model::EventKind::kMemoryMap, "seed-agent", "smaps",
                                 "memory map of seed-agent", 1, nowMs - 50000);
    const std::string smaps =
        "55d0c0a00000-55d0c0a21000 r--p 00000000 08:01 1234 /opt/vexil/bin/seed-agent\n";
    if (store.Blobs().Put(smaps, map.blobSha256, error) != store::BlobStore::PutResult::kStored) {
        std::fprintf(stderr, "console-seed: %s\n", error.c_str());
        return false;
    }
    map.blobSize = static_cast<int64_t>(smaps.size());
    map.fileName = "smaps";
    map.analysisStatus = "done";
    // The figures agree with each other: 30001 kB anonymous plus 18212 kB from files make the
    // 48213 kB of rss_kb.
    map.analysis =
        "{\"rss_kb\":48213,\"pss_kb\":40110,\"swap_kb\":12,\"anon_rss_kb\":30001,"
        "\"file_rss_kb\":18212,\"largest\":[{\"name\":\"[heap]\",\"size_kb\":65536,\"rss_kb\":"
        "28000},{\"name\":\"/usr/lib/x86_64-linux-gnu/libcrypto.so.3\",\"size_kb\":4400,"
        "\"rss_kb\":2100}]}";
    batch.push_back(map);

    model::Event tail = MakeEvent(model::EventKind::kLastLog, "seed-agent", "tail",
                                  "log tail of seed-agent", 1, nowMs - 40000);
    tail.analysis = "{\"lines\":3}";
    tail.analysisStatus = "done";
    tail.record =
        "{\"type\":\"err_log\",\"error_no\":2,\"logdata\":"
        "\"bGluZSBvbmUKbGluZSB0d28KbGluZSB0aHJlZQo=\"}";
    batch.push_back(tail);

    // A log tail longer than its box: 300 lines, the newest last.
    std::string lines;
    for (int n = 1; n <= 300; ++n) {
        lines += "2026-12-31 23:" + std::to_string(10 + n / 60) + " INFO tail line " +
                 std::to_string(n) + "\n";
    }
    // The key differs from that of the short tail, so the two become separate issues despite the
    // same kind and app.
    model::Event longTail = MakeEvent(model::EventKind::kLastLog, "seed-agent", "long-tail",
                                      "log tail of 300 lines", 1, nowMs - 35000);
    // The text is full of line breaks, which may not stand raw inside a JSON string; Base64 avoids
    // escaping them.
    longTail.record =
        "{\"type\":\"err_log\",\"error_no\":2,\"logdata\":\"" + codec::ToBase64(lines) + "\"}";
    batch.push_back(longTail);

    // Texts that are markup, in every place the pages show an agent's text.
    model::Event hostile = MakeEvent(
        model::EventKind::kCrash, "<img src=x onerror=alert('app')>", "hostile",
        "<script>alert('title')</script><img src=x onerror=alert('title')>", 2, nowMs - 30000);
    // Set after MakeEvent has computed the fingerprint, which does not depend on the host anyway,
    // so the override leaves the grouping alone.
    hostile.hostUuid = "<img src=x onerror=alert('uuid')>";
    hostile.clientVersion = "javascript:alert('version')";
    // The quotes around the href are escaped once for C++ and once for JSON, so the record still
    // parses and the markup reaches the page as text of the agent.
    hostile.record =
        "{\"client_name\":\"<svg onload=alert('name')>\",\"type\":\"clientcrash\","
        "\"crash_info\":\"<a href=\\\"javascript:alert('info')\\\">click</a>\","
        "\"backtrace_info\":\"<script>alert('bt')</script>\\njavascript:alert('bt')\"}";
    hostile.analysis =
        "{\"signal\":6,\"signal_name\":\"<b>SIGABRT</b>\",\"crashing_thread\":0,\"threads\":[{"
        "\"tid\":1,\"name\":\"<img src=x onerror=alert('thread')>\",\"frames\":[{\"function\":"
        "\"<script>alert('frame')</script>\",\"file\":\"javascript:alert('file')\"}]}]}";
    batch.push_back(hostile);
    // Called directly and not through Flush, which would clear the batch while its ids are still
    // needed.
    if (!store.Append(batch, error)) {
        std::fprintf(stderr, "console-seed: %s\n", error.c_str());
        return false;
    }
    // An issue whose older event came later (an imported journal): a higher
    // id than the newer one.
    std::vector<model::Event> late = {MakeEvent(model::EventKind::kError, "seed-agent", "late",
                                                "error 17: rules reloaded late", 3, nowMs - 20000)};
    // The version serves as a label: the two events are otherwise alike but for their times, so it
    // shows which one a page took its data from.
    late[0].clientVersion = "newest";
    std::vector<model::Event> imported = {MakeEvent(model::EventKind::kError, "seed-agent", "late",
                                                    "error 17: rules reloaded late", 3,
                                                    nowMs - 3 * kDayMs)};
    imported[0].clientVersion = "imported";
    // An issue quiet for days: three events in two hours, five days ago.
    std::vector<model::Event> quiet;
    // Five days are 120 hours, so these fall 5 days and 2 hours ago, then twice 5 days and 1 hour
    // ago: one event in the first hour and two in the next.
    for (const int64_t hoursBefore : {122, 121, 121}) {
        quiet.push_back(MakeEvent(model::EventKind::kCrash, "seed-agent", "quiet",
                                  "SIGBUS in Mapper::Load", 4, nowMs - hoursBefore * 3600 * 1000));
    }
    // An issue from hosts that described themselves: two Debian hosts
    // (one twice), an Ubuntu one, and one whose description is markup.
    std::vector<model::Event> described;
    const struct {
        int host;
        const char* information;
    } hosts[] = {
        {10,
         "Linux 6.1.0-18-amd64 x86_64; Debian GNU/Linux 12 (bookworm); 8 CPUs; 31.3 GiB memory"},
        {10,
         "Linux 6.1.0-18-amd64 x86_64; Debian GNU/Linux 12 (bookworm); 8 CPUs; 31.3 GiB memory"},
        {11,
         "Linux 6.1.0-18-amd64 x86_64; Debian GNU/Linux 12 (bookworm); 4 CPUs; 15.6 GiB memory"},
        {12, "Linux 5.15.0-91-generic aarch64; Ubuntu 22.04.3 LTS; 4 CPUs; 7.7 GiB memory"},
        {13, "Linux <b>6</b> x86_64; <img src=x onerror=alert('distribution')>; 2 CPUs"},
    };
    for (const auto& host : hosts) {
        // The shared key puts all five events into one issue, coming from four different hosts
        // because host 10 appears twice.
        model::Event event = MakeEvent(model::EventKind::kCrash, "seed-agent", "described",
                                       "SIGILL in Decoder::Step", host.host, nowMs - 40000);
        // The description is pasted into the JSON unescaped, so the texts in the table must stay
        // free of double quotes and backslashes.
        event.record = std::string("{\"type\":\"clientcrash\",\"crash_info\":\"SIGILL ") +
                       host.information + "\"}";
        described.push_back(event);
    }
    // The order is part of the fixture: late goes in before imported, so that the older event gets
    // the higher id. The chain stops at the first failure, and error then holds that call's
    // message.
    if (!store.Append(late, error) || !store.Append(imported, error) ||
        !store.Append(quiet, error) || !store.Append(described, error)) {
        std::fprintf(stderr, "console-seed: %s\n", error.c_str());
        return false;
    }
    const auto id = [&batch](size_t i) { return std::to_string(batch[i].id); };
    const auto issue = [&batch](size_t i) { return std::to_string(batch[i].issueId); };
    // Ids are written as bare JSON numbers. The browser tests look them up by these key names, so
    // renaming one changes what they receive.
    ids = "{\"dump\":" + id(0) + ",\"dump_issue\":" + issue(0) + ",\"map\":" + id(1) +
          ",\"map_issue\":" + issue(1) + ",\"tail\":" + id(2) + ",\"tail_issue\":" + issue(2) +
          ",\"long_tail\":" + id(3) + ",\"hostile\":" + id(4) + ",\"hostile_issue\":" + issue(4) +
          ",\"late_issue\":" + std::to_string(late[0].issueId) +
          ",\"late_newest\":" + std::to_string(late[0].id) +
          ",\"late_imported\":" + std::to_string(imported[0].id) +
          ",\"quiet_issue\":" + std::to_string(quiet[0].issueId) +
          ",\"described_issue\":" + std::to_string(described[0].issueId) + "}";
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out;
    std::string blobs;
    int issues = 0;
    int64_t events = 0;
    bool fixtures = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Both options set the same location, and if both are given the last one wins. An option
        // without its value matches no branch here and ends in the usage message.
        if ((arg == "--out" || arg == "--store") && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--blobs" && i + 1 < argc) {
            blobs = argv[++i];
        } else if (arg == "--issues" && i + 1 < argc) {
            // Text that is not a number becomes 0. With a positive --events that is then refused
            // below, as events without issues.
            issues = std::atoi(argv[++i]);
        } else if (arg == "--events" && i + 1 < argc) {
            events = std::atoll(argv[++i]);
        } else if (arg == "--fixtures") {
            fixtures = true;
        } else {
            // An unknown argument clears out, which sends it to the same usage check as a missing
            // location.
            out.clear();
            break;
        }
    }
    // Each issue needs at least one event, so 10 issues over 5 events are refused, as are events
    // with no issue to belong to. Wrong usage exits with 2, a failing store with 1.
    if (out.empty() || issues < 0 || events < issues || (issues == 0 && events > 0)) {
        std::fprintf(stderr,
                     "usage: console-seed (--out DIR | --store URL --blobs DIR) [--issues N "
                     "--events M] [--fixtures]\n");
        return 2;
    }
    store::StoreOptions options;
    options.location = out;
    options.blobDirectory = blobs;
    std::string error;
    std::unique_ptr<store::Store> store = store::OpenStore(options, error);
    if (!store) {
        std::fprintf(stderr, "console-seed: %s\n", error.c_str());
        return 1;
    }
    // Read once and passed to both steps, so the ages of all seeded events are measured from the
    // same moment.
    const int64_t now = NowMs();
    if (issues > 0 && !Bulk(*store, issues, events, now)) {
        return 1;
    }
    // Without --fixtures the output is still a valid, empty JSON object, so a reader can parse the
    // last line either way.
    std::string ids = "{}";
    if (fixtures && !Fixtures(*store, now, ids)) {
        return 1;
    }
    std::printf("%s\n", ids.c_str());
    return 0;
}

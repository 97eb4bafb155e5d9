#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "Accounts.h"
#include "AlertService.h"
#include "AlertSettings.h"
#include "AlertSetup.h"
#include "AnalysisRunner.h"
#include "CommandTable.h"
#include "Commands.h"
#include "ConsoleServer.h"
#include "FileStore.h"
#include "GroupEvent.h"
#include "IntakeCounters.h"
#include "JournalSink.h"
#include "ListenAddress.h"
#include "MetricsRegistry.h"
#include "OperatorLog.h"
#include "PayloadCipher.h"
#include "ReportIntake.h"
#include "ReportJournal.h"
#include "ReportLines.h"
#include "ReportServer.h"
#include "ServerSettings.h"
#include "StorageQuota.h"
#include "StoreLocation.h"
#include "StoreProbe.h"
#include "StorePruner.h"
#include "StoreSink.h"
#include "StoreWriter.h"

namespace cli {

namespace {

struct ServeOptions {
    std::string host;
    int port = -1;
    std::string confPath;
    std::string journalPath;  // the journal sink's default: <out>/reports.jsonl
    http::HttpLimits limits;
    ingest::QuotaLimits quota;
    bool totalQuotaGiven = false;
    // "store": the store (DIR/reports.db, or --store), a journal only with
    // --journal; "journal": the journal and a files directory alone.
    std::string sink = "store";
    StoreLocation store;  // out: DIR of either sink
    store::PrunePolicy prune;
    std::vector<std::string> debugDirs;   // for reading core dumps
    std::vector<std::string> sourceDirs;  // for the lines around their frames
    std::string readerUser;               // the core reader's; empty: nobody when root
    std::string consoleHost;              // --console: the web console's own listener
    int consolePort = -1;
    // After SIGTERM, serving on with /healthz at 503 so that a balancer
    // takes the server out of rotation before it stops taking connections.
    unsigned drainSeconds = 0;
    unsigned analysisLeaseSeconds = 60;
    unsigned pruneIntervalSeconds = 600;
    console::ConsoleTransport consoleTransport;
    alerts::AlertSettings alerts;  // the alert_ keys of the settings file
};

// Takes digits alone, with no sign or blanks. Eighteen digits stay below 2^63, so stoull cannot
// overflow or throw.
bool ParseCount(const std::string& text, unsigned long long& value)
{
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoull(text);
    return true;
}

// A byte count with an optional K, M or G (powers of 1024).
bool ParseBytes(std::string text, unsigned long long& value)
{
    // Stays zero when there is no suffix, so a plain number is a count of bytes.
    unsigned shift = 0;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
        // "20G" becomes 20 shifted left by 30, which is 21474836480. A suffix alone leaves an
        // empty text, and a lower-case one stays in the text; ParseCount refuses both.
        shift = text.back() == 'K' ? 10 : text.back() == 'M' ? 20 : 30;
        text.pop_back();
    }
    // Checked before the shift so that nothing is lost off the top: the result is at most 2^62,
    // which also fits the signed 64-bit field that --max-store-bytes is stored in. With G the
    // largest number allowed is therefore 2^32.
    if (!ParseCount(text, value) || value > (1ull << (62 - shift))) {
        return false;
    }
    value <<= shift;
    return true;
}

// One option's value into options; false when the option does not take it.
bool ApplyOption(const std::string& name, const std::string& value, ServeOptions& options)
{
    unsigned long long number = 0;
    const bool isCount = ParseCount(value, number) && number <= 1000000;
    const bool isBytes = ParseBytes(value, number);
    if (name == "--listen") {
        return http::ParseListenAddress(value, options.host, options.port);
    }
    if (name == "--out" || name == "--store" || name == "--blobs") {
        std::string& target = name == "--out"     ? options.store.out
                              : name == "--store" ? options.store.store
                                                  : options.store.blobs;
        target = value;
        return !value.empty();
    }
    if (name == "--journal") {
        options.journalPath = value;
        return !value.empty();
    }
    if (name == "--console") {
        return console::ParseConsoleAddress(value, options.consoleHost, options.consolePort);
    }
    if (console::IsConsoleTransportKey(SettingKey(name))) {
        std::string why;
        return ApplyConsoleTransportSetting(SettingKey(name), value, options.consoleTransport, why);
    }
    if (name == "--debuginfo") {
        options.debugDirs.push_back(std::filesystem::absolute(value).string());
        return std::filesystem::is_directory(value);
    }
    if (name == "--sources") {
        options.sourceDirs.push_back(std::filesystem::absolute(value).string());
        return std::filesystem::is_directory(value);
    }
    if (name == "--reader-user") {
        options.readerUser = value;
        return !value.empty();
    }
    if (name == "--sink") {
        options.sink = value;
        return value == "store" || value == "journal";
    }
    if (name == "--retain-days") {
        options.prune.retainDays = static_cast<int>(number);
        return isCount && number <= 100000;
    }
    if (name == "--max-store-bytes") {
        options.prune.maxStoreBytes = static_cast<int64_t>(number);
        return isBytes;
    }
    if (name == "--max-connections") {
        options.limits.maxConnections = static_cast<unsigned>(number);
        return isCount && number > 0;
    }
    if (name == "--max-per-address") {
        options.limits.maxConnectionsPerAddress = static_cast<unsigned>(number);
        return isCount && number > 0;
    }
    if (name == "--request-deadline") {
        options.limits.requestDeadlineSeconds = static_cast<unsigned>(number);
        return isCount && number > 0;
    }
    if (name == "--idle-timeout") {
        options.limits.idleTimeoutSeconds = static_cast<unsigned>(number);
        return isCount && number > 0;
    }
    if (name == "--min-body-rate") {
        options.limits.minBodyBytesPerSecond = static_cast<unsigned>(number);
        return isBytes && number <= 1024u * 1024 * 1024;
    }
    if (name == "--body-rate-window") {
        options.limits.bodyRateWindowSeconds = static_cast<unsigned>(number);
        return isCount && number > 0 && number <= 3600;
    }
    if (name == "--workers") {
        options.limits.workers = static_cast<unsigned>(number);
        return isCount && number > 0 && number <= 256;
    }
    if (name == "--client-quota") {
        options.quota.perClientBytesPerDay = number;
        return isBytes;
    }
    if (name == "--total-quota") {
        options.quota.totalBytes = number;
        options.totalQuotaGiven = true;
        return isBytes;
    }
    if (name == "--min-free") {
        options.quota.minFreeBytes = number;
        return isBytes;
    }
    if (name == "--drain-seconds") {
        options.drainSeconds = static_cast<unsigned>(number);
        return isCount && number <= 3600;
    }
    if (name == "--prune-interval") {
        options.pruneIntervalSeconds = static_cast<unsigned>(number);
        return isCount && number > 0 && number <= 604800;
    }
    if (name == "--analysis-lease") {
        options.analysisLeaseSeconds = static_cast<unsigned>(number);
        return isCount && number > 0 && number <= 86400;
    }
    return false;
}

bool IsStoreOption(const std::string& name)
{
    return name == "--out" || name == "--store" || name == "--blobs";
}

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "vexil-report serve: %s\n", message.c_str());
    PrintUsageLine("serve", stderr);
    return kExitUsage;
}

// The command line, then the settings file for every option the command
// line leaves out: the flag wins. kExitOk to go on, else the exit status.
int ParseOptions(const std::vector<std::string>& args, ServeOptions& options,
                 ServerSettings& settings)
{
    const CommandHelp& serve = *FindCommand("serve");
    std::vector<std::pair<std::string, std::string>> given;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto known = std::find_if(serve.options.begin(), serve.options.end(),
                                        [&arg](const OptionHelp& o) { return arg == o.name; });
        if (known == serve.options.end()) {
            return UsageError("unexpected argument \"" + arg + "\"");
        }
        if (i + 1 >= args.size()) {
            return UsageError(arg + " wants a value");
        }
        if (arg == "--conf") {
            options.confPath = args[++i];
            continue;
        }
        given.emplace_back(arg, args[++i]);
    }
    if (options.confPath.empty()) {
        return UsageError("--conf FILE is required (the payload key comes from it)");
    }
    std::string error;
    if (!settings.Load(options.confPath, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return settings.FailureStatus();
    }
    const auto onCommandLine = [&given](const std::string& name) {
        return std::any_of(given.begin(), given.end(),
                           [&name](const auto& option) { return option.first == name; });
    };
    for (const OptionHelp& option : serve.options) {
        if (!option.setting || IsStoreOption(option.name) || onCommandLine(option.name)) {
            continue;
        }
        const std::string key = SettingKey(option.name);
        std::vector<const settings::Entry*> entries = settings.FindAll(key);
        if (key != "debuginfo" && key != "sources" && entries.size() > 1) {
            entries.erase(entries.begin(), entries.end() - 1);
        }
        for (const settings::Entry* entry : entries) {
            if (!ApplyOption(option.name, entry->value, options)) {
                std::fprintf(stderr, "vexil-report serve: %s: %s does not take \"%s\"\n",
                             settings.Where(*entry).c_str(), key.c_str(), entry->value.c_str());
                return kExitUsage;
            }
        }
    }
    for (const auto& option : given) {
        if (!ApplyOption(option.first, option.second, options)) {
            return UsageError(option.first + " does not take \"" + option.second + "\"");
        }
    }
    MergeStoreSettings(options.store, settings);
    if (!ReadAlertSettings(settings, options.alerts, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitUsage;
    }
    if (options.alerts.active() && options.sink == "journal") {
        return UsageError("alert rules need the store, not --sink journal");
    }
    if (options.host.empty()) {
        return UsageError("no address to listen on: give --listen HOST:PORT (or listen =)");
    }
    if (options.sink == "journal" && options.store.out.empty()) {
        return UsageError("--sink journal needs --out DIR (or out =)");
    }
    return kExitOk;
}

// A core dump of the server would hold the payload key; a debugger from
// another process of the same user could read it.
void KeepMemoryPrivate()
{
    // The hard limit is zero as well as the soft one, so the process cannot raise it again without
    // privilege.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Others may never read the key. The group may, when it is the server's
// own (the packaged service's settings file is root:vexil-report 0640).
void WarnAboutKeyFileMode(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return;
    }
    const bool othersMay = (info.st_mode & 007) != 0;
    const bool groupMay = (info.st_mode & 070) != 0;
    const bool ownGroup = info.st_gid == ::getegid() && (info.st_mode & 020) == 0;
    if (!othersMay && (!groupMay || ownGroup)) {
        return;
    }
    std::fprintf(stderr,
                 "vexil-report serve: warning: %s is readable by group or others (mode "
                 "%04o); keep it 0600, or 0640 with the server's own group\n",
                 path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
}

// One set serves both for blocking and for sigwait. A signal waited for but not blocked could
// still end the process by its default action.
sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits for SIGINT or SIGTERM; each SIGHUP meanwhile reopens the journal
// (logrotate has moved it away).
void WaitForStop(const sigset_t& signals, ingest::ReportJournal* journal,
                 intake::OperatorLog& refusals)
{
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal != SIGHUP) {
            refusals.Line("vexil-report serve: signal " + std::to_string(signal) + ", stopping");
            return;
        }
        if (journal == nullptr) {
            continue;
        }
        std::string error;
        if (!journal->Open(journal->path(), error)) {
            refusals.Line("vexil-report serve: cannot reopen the journal: " + error);
        }
    }
}

// Serves on for the drain time, or until a second SIGINT or SIGTERM; a
// SIGHUP meanwhile still reopens the journal.
void Drain(const sigset_t& signals, unsigned seconds, ingest::ReportJournal* journal,
           intake::OperatorLog& refusals)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int round = 0; round < 100000; ++round) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        const auto leftNs = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(leftNs / 1000000000),
                            static_cast<long>(leftNs % 1000000000)};
        const int signal = ::sigtimedwait(&signals, nullptr, &wait);
        if (signal == SIGINT || signal == SIGTERM) {
            return;
        }
        std::string error;
        if (signal == SIGHUP && journal != nullptr && !journal->Open(journal->path(), error)) {
            refusals.Line("vexil-report serve: cannot reopen the journal: " + error);
        }
    }
}

// A directory that holds what --sink journal keeps and no store yet: the
// reports of an older version, which a new store would leave behind.
bool HoldsJournalLayout(const std::string& directory)
{
    std::error_code ignored;
    return !std::filesystem::exists(directory + "/reports.db", ignored) &&
           (std::filesystem::exists(directory + "/reports.jsonl", ignored) ||
            std::filesystem::is_directory(directory + "/files", ignored));
}

std::string Absolute(const std::string& path)
{
    if (path.empty() || path == store::kBlobsInDatabase || path.rfind("postgresql://", 0) == 0 ||
        path.rfind("postgres://", 0) == 0) {
        return path;
    }
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

// What one sink of serve builds: everything between the intake and the
// disk. The rest (signals, key, intake, listeners, console, the wait and the
// stop) is the same for both and written once, in Serve. Members go in the
// reverse order of their declaration: the sink before what it writes to.
struct ServeParts {
    std::unique_ptr<store::Store> store;             // store mode; the console needs it
    std::unique_ptr<alerts::AlertService> alerts;    // its rules run in the store's writes
    std::string alertsLine;                          // printed after whereLine
    std::unique_ptr<ingest::FileStore> files;        // journal mode
    std::unique_ptr<ingest::ReportJournal> journal;  // reopened on SIGHUP; may be none
    uint64_t journalRepaired = 0;                    // bytes cut off an unfinished last line
    std::unique_ptr<ingest::StorageQuota> quota;
    std::unique_ptr<store::StoreWriter> writer;
    std::unique_ptr<store::StorePruner> pruner;
    std::unique_ptr<store::StoreProbe> probe;  // a store on a database server
    std::unique_ptr<analysis::AnalysisRunner> analysis;
    std::unique_ptr<intake::ReportSink> sink;
    std::string whereLine;  // printed after "listening on"
};

// What the mode's parts report to: the operator's two outputs, and the
// figures and health checks of /metrics and /healthz.
struct ServeLogs {
    intake::OperatorLog& human;
    intake::OperatorLog& refusals;
    metrics::MetricsRegistry& metrics;
};

bool OpenJournal(const std::string& path, ServeParts& parts, std::string& error)
{
    parts.journal = std::make_unique<ingest::ReportJournal>();
    return parts.journal->Open(path, error, &parts.journalRepaired);
}

// The store, the optional journal beside it, its writer, the pruner and the
// core dump analysis; kExitOk or the exit status.
int BuildStoreParts(const ServeOptions& options, const ServeLogs& logs, ServeParts& parts)
{
    std::string error;
    StoreLocation location = options.store;
    location.out = Absolute(location.out);
    location.store = Absolute(location.store);
    location.blobs = Absolute(location.blobs);
    store::StoreOptions storeOptions;
    if (!ResolveStore(location, storeOptions, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitUsage;
    }
    if (HoldsJournalLayout(storeOptions.location)) {
        std::fprintf(stderr,
                     "vexil-report serve: %s holds reports.jsonl or files/ of --sink journal "
                     "and no store: load them with \"vexil-report import --create --out %s "
                     "%s/reports.jsonl\" first, or keep that layout with --sink journal\n",
                     storeOptions.location.c_str(), storeOptions.location.c_str(),
                     storeOptions.location.c_str());
        return kExitFailed;
    }
    parts.store = store::OpenStore(storeOptions, error);
    if (parts.store == nullptr) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }
    if (!options.journalPath.empty()) {
        if (!OpenJournal(Absolute(options.journalPath), parts, error)) {
            std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
            return kExitFailed;
        }
        parts.journal->SetSyncEachLine(false);
    }
    store::Store& store = *parts.store;
    store::StoreStats stats;
    store.Stats(stats, error);
    ingest::QuotaLimits limits = options.quota;
    if (!options.totalQuotaGiven) {
        // The store's bound is --max-store-bytes, kept by pruning.
        limits.totalBytes = 0;
    }
    parts.quota = std::make_unique<ingest::StorageQuota>(
        store.Blobs().directory(), limits,
        static_cast<uint64_t>(stats.databaseBytes + stats.blobBytes));

    if (options.alerts.active()) {
        intake::OperatorLog& alertLog = logs.refusals;
        parts.alerts = std::make_unique<alerts::AlertService>(
            store, options.alerts,
            [&alertLog](const std::string& line) { alertLog.Line("vexil-report serve: " + line); });
        parts.alerts->Start();
        parts.alertsLine = "alerts: " + parts.alerts->Description();
    }
    store::StoreWriterLimits writerLimits;
    writerLimits.writers = store.Writers();
    parts.writer = std::make_unique<store::StoreWriter>(store, writerLimits);
    intake::OperatorLog& refusals = logs.refusals;
    parts.pruner = std::make_unique<store::StorePruner>(
        store, options.prune, std::chrono::seconds(options.pruneIntervalSeconds),
        [&refusals](const store::PruneResult& result, const std::string& failure) {
            if (!failure.empty()) {
                refusals.Line("vexil-report serve: pruning failed: " + failure);
            } else if (result.eventsRemoved > 0 || result.blobsRemoved > 0) {
                refusals.Line("vexil-report serve: pruned " + std::to_string(result.eventsRemoved) +
                              " events and " + std::to_string(result.blobsRemoved) + " blobs");
            }
        });
    if (store::IsPostgresLocation(storeOptions.location)) {
        store::StoreWriter& writer = *parts.writer;
        parts.probe = std::make_unique<store::StoreProbe>(
            store, std::chrono::seconds(2), std::chrono::seconds(5),
            [&writer, &refusals](bool answers, bool changed, const std::string& why) {
                if (answers) {
                    writer.StoreAnswered();
                }
                if (changed) {
                    refusals.Line(answers
                                      ? "vexil-report serve: the store answers again"
                                      : "vexil-report serve: the store cannot be reached: " + why);
                }
            });
    }
    // Core dumps read by this program itself in a sandboxed child, memory
    // maps summed up, crash reports linked with their dumps, after the reply.
    analysis::AnalysisSettings analysisSettings;
    analysisSettings.program = analysis::ReaderProgram();
    analysisSettings.debugDirs = options.debugDirs;
    analysisSettings.sourceDirs = options.sourceDirs;
    analysisSettings.regroup = grouping::GroupEvent;
    analysisSettings.leaseTime = std::chrono::seconds(options.analysisLeaseSeconds);
    if (!analysis::ResolveReaderIdentity(options.readerUser, analysisSettings.reader, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }
    intake::OperatorLog& human = logs.human;
    const std::string shortcomings = analysis::SandboxShortcomings(analysisSettings.reader);
    if (!shortcomings.empty()) {
        human.Line("analysis: the core reader's sandbox is weaker here: " + shortcomings);
    }
    analysisSettings.log = [&human](const std::string& line) { human.Line("analysis: " + line); };
    analysisSettings.clientOf = [](const model::Event& event) {
        return ingest::AddressOfPeer(event.peer);
    };
    ingest::StorageQuota& quota = *parts.quota;
    analysisSettings.reserve = [&quota](const std::string& client, uint64_t bytes,
                                        std::string& why) {
        const ingest::QuotaVerdict verdict = quota.Reserve(client, bytes);
        why = verdict.reason;
        return verdict.status == 0;
    };
    parts.analysis = std::make_unique<analysis::AnalysisRunner>(store, analysisSettings);
    ingest::StoreSinkOptions sinkOptions;
    sinkOptions.journal = parts.journal.get();
    sinkOptions.operatorLog = &human;
    sinkOptions.quota = parts.quota.get();
    analysis::AnalysisRunner& analysis = *parts.analysis;
    sinkOptions.stored = [&analysis](const model::Event& event) { analysis.Submit(event); };
    parts.sink = std::make_unique<ingest::StoreSink>(*parts.writer, store.Blobs(), sinkOptions);
    parts.quota->ReportTo(logs.metrics);
    parts.writer->ReportTo(logs.metrics);
    parts.pruner->ReportTo(logs.metrics);
    if (parts.probe != nullptr) {
        parts.probe->ReportTo(logs.metrics);
    }
    parts.analysis->ReportTo(logs.metrics);
    parts.whereLine =
        "store: " + store::ShownLocation(storeOptions.location) + "  blobs: " +
        (store.Blobs().backed()
             ? std::string(store::kBlobsInDatabase) + " (cache " + store.Blobs().directory() + ")"
             : store.Blobs().directory()) +
        (parts.journal != nullptr ? "  journal: " + parts.journal->path() : std::string());
    return kExitOk;
}

// No store: DIR/reports.jsonl (or --journal) and DIR/files/.
int BuildJournalParts(const ServeOptions& options, const ServeLogs& logs, ServeParts& parts)
{
    std::error_code ignored;
    std::filesystem::create_directories(options.store.out, ignored);
    const std::string outDir = Absolute(options.store.out);
    const std::string journalPath =
        options.journalPath.empty() ? outDir + "/reports.jsonl" : Absolute(options.journalPath);
    std::string error;
    parts.files = std::make_unique<ingest::FileStore>();
    if (!parts.files->Open(outDir + "/files", error) || !OpenJournal(journalPath, parts, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }
    parts.quota = std::make_unique<ingest::StorageQuota>(
        outDir, options.quota, ingest::BytesUnder(outDir + "/files") + parts.journal->size());
    auto sink = std::make_unique<ingest::JournalSink>(*parts.files, *parts.journal, *parts.quota,
                                                      &logs.human);
    sink->ReportTo(logs.metrics);
    parts.quota->ReportTo(logs.metrics);
    parts.sink = std::move(sink);
    parts.whereLine = "reports: " + journalPath + "  files: " + outDir + "/files";
    return kExitOk;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a stored state asks of the operator, after the first lines (which
// scripts read): events grouped by older rules, dumps not looked at yet.
void ReportStoredState(ServeParts& parts, intake::OperatorLog& human, intake::OperatorLog& refusals)
{
    if (parts.store == nullptr) {
        return;
    }
    int64_t older = 0;
    std::string error;
    if (parts.store->CountGroupedBefore(grouping::kGroupingVersion, older, error) && older > 0) {
        refusals.Line("vexil-report serve: " + std::to_string(older) +
                      " stored events were grouped by rules older than version " +
                      std::to_string(grouping::kGroupingVersion) +
                      "; run \"vexil-report regroup\" on this store at a quiet hour");
    }
    // A week back, as the queues take it.
    const int64_t resumed = parts.analysis->Resume(7, NowMs());
    if (resumed > 0) {
        human.Line("analysis: " + std::to_string(resumed) +
                   " stored events not looked at yet, queued");
    }
}

using BuildParts = int (*)(const ServeOptions&, const ServeLogs&, ServeParts&);

// serve in either mode: the mode's parts, then the intake, the listeners,
// the wait and the stop.
int Serve(const ServeOptions& options, BuildParts build, codec::SecretText& key,
          std::string& consoleToken)
{
    // Before any thread starts, so that every thread has them blocked and
    // this one takes them with sigwait.
    const sigset_t stopSignals = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail (and be cut back), not the server.
    ::signal(SIGXFSZ, SIG_IGN);

    // Declared in this order so that they go in the reverse one: the server
    // first, then the mode's parts (the writer writes what is queued), the
    // registry they report to and the operator's output last.
    auto humanOut = std::make_unique<intake::OperatorLog>(STDOUT_FILENO);
    auto refusalsOut = std::make_unique<intake::OperatorLog>(STDERR_FILENO);
    metrics::MetricsRegistry metrics;
    ServeParts parts;
    const int built = build(options, ServeLogs{*humanOut, *refusalsOut, metrics}, parts);
    if (built != kExitOk) {
        return built;
    }
    // Who must log in to the console is known once the store is open, and
    // before anything listens.
    std::string noLogin;
    if (!options.consoleHost.empty() && parts.store != nullptr &&
        !console::CheckConsoleLogins(options.consoleHost, consoleToken,
                                     accounts::StoreHasUsers(*parts.store), noLogin)) {
        std::fprintf(stderr, "vexil-report serve: %s (%s)\n", noLogin.c_str(),
                     options.confPath.c_str());
        return kExitFailed;
    }
    if (parts.journalRepaired > 0) {
        refusalsOut->Line("vexil-report serve: " + parts.journal->path() +
                          " ended in an unfinished line; " + std::to_string(parts.journalRepaired) +
                          " bytes cut off");
    }
    intake::IntakeCounters counters;
    intake::ReportIntake intake(key.view(), *parts.sink, counters, refusalsOut.get());
    // The intake's copy is the one that stays.
    key.Clear();
    counters.ReportTo(metrics);
    std::string error;
    intake::ReportServer server(intake, counters, options.limits, &metrics);
    server.SetNoticeObserver([log = refusalsOut.get()](const std::string& text) {
        log->Line("vexil-report serve: warning: " + text);
    });
    if (!server.Listen(options.host, options.port, error)) {
        std::fprintf(stderr, "vexil-report serve: cannot listen on %s: %s\n",
                     http::ListenAddressText(options.host, options.port).c_str(), error.c_str());
        return kExitFailed;
    }
    humanOut->Line("listening on " + http::ListenAddressText(options.host, server.port()));
    humanOut->Line(parts.whereLine);
    if (!parts.alertsLine.empty()) {
        humanOut->Line(parts.alertsLine);
    }

    // The operators' pages on a listener of their own: the agents' one
    // never serves them.
    std::unique_ptr<console::ConsoleHandler> consoleHandler;
    std::unique_ptr<console::ConsoleServer> console;
    if (!options.consoleHost.empty()) {
        console::ConsoleOptions consoleOptions;
        consoleOptions.token = std::move(consoleToken);
        consoleOptions.secure = options.consoleTransport.Secure();
        consoleOptions.api.intake = &counters;
        consoleOptions.api.retention = options.prune;
        consoleOptions.api.alerts = ShownAlertSetup(options.alerts);
        consoleHandler =
            std::make_unique<console::ConsoleHandler>(*parts.store, std::move(consoleOptions));
        console = std::make_unique<console::ConsoleServer>(*consoleHandler);
        console->ReportTo(metrics);
        if (options.consoleTransport.OwnTls() &&
            !console->UseTls(options.consoleTransport, error)) {
            std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
            return kExitFailed;
        }
        if (!console->Listen(options.consoleHost, options.consolePort, error)) {
            std::fprintf(
                stderr, "vexil-report serve: cannot listen on %s: %s\n",
                console::ConsoleAddressText(options.consoleHost, options.consolePort).c_str(),
                error.c_str());
            return kExitFailed;
        }
        humanOut->Line("console on " + console::ConsoleUrl(options.consoleHost, console->port(),
                                                           options.consoleTransport));
    }
    ReportStoredState(parts, *humanOut, *refusalsOut);

    // From the stop signal on, /healthz answers 503 while every part still
    // takes reports: a balancer sees the stop at once.
    std::atomic<bool> stopping{false};
    metrics::MetricsRegistration stoppingCheck =
        metrics.AddHealthCheck([&stopping](std::string& why) {
            if (stopping.load()) {
                why = "the server is stopping";
                return false;
            }
            return true;
        });
    WaitForStop(stopSignals, parts.journal.get(), *refusalsOut);
    stopping.store(true);
    Drain(stopSignals, options.drainSeconds, parts.journal.get(), *refusalsOut);
    if (console != nullptr) {
        console->Stop();
    }
    // The writer first: every report it holds is written and answered while
    // the server can still send the answer; later ones are refused (503).
    if (parts.writer != nullptr) {
        parts.writer->Stop();
    }
    server.Stop();
    if (parts.analysis != nullptr) {
        parts.analysis->Stop();
    }
    // Nothing decrypts any more: the derived key goes now, the key's text
    // with the intake.
    codec::ForgetPayloadKeys();
    humanOut->Line("stopped");
    return kExitOk;
}

}  // namespace

int RunServe(const std::vector<std::string>& args)
{
    ServeOptions options;
    ServerSettings settings;
    const int parsed = ParseOptions(args, options, settings);
    if (parsed != kExitOk) {
        return parsed;
    }
    KeepMemoryPrivate();
    WarnAboutKeyFileMode(options.confPath);
    codec::SecretText key;
    std::string error;
    if (!settings.TakePayloadKey(key, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }
    const bool journalOnly = options.sink == "journal";
    // The console's access rule is checked before anything listens.
    std::string consoleToken;
    if (!options.consoleHost.empty()) {
        consoleToken = settings.ConsoleToken();
        std::string why;
        if (journalOnly) {
            why = "--console needs the store, not --sink journal";
        } else if (!console::CheckConsoleAccess(options.consoleHost, consoleToken,
                                                options.consoleTransport, why)) {
            why += " (" + options.confPath + ")";
        }
        if (!why.empty()) {
            std::fprintf(stderr, "vexil-report serve: %s\n", why.c_str());
            return kExitFailed;
        }
        if (!consoleToken.empty()) {
            std::fprintf(stderr, "vexil-report serve: warning: %s\n",
                         console::kConsoleTokenDeprecated);
        }
    }
    return Serve(options, journalOnly ? BuildJournalParts : BuildStoreParts, key, consoleToken);
}

}  // namespace cli

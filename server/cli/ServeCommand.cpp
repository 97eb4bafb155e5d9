#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "AnalysisRunner.h"
#include "Commands.h"
#include "ConsoleServer.h"
#include "FileStore.h"
#include "GroupEvent.h"
#include "IntakeCounters.h"
#include "JournalSink.h"
#include "ListenAddress.h"
#include "MetricsRegistry.h"
#include "OperatorLog.h"
#include "PayloadKeyFile.h"
#include "ReportIntake.h"
#include "ReportJournal.h"
#include "ReportServer.h"
#include "StorageQuota.h"
#include "StoreLocation.h"
#include "StorePruner.h"
#include "StoreSink.h"
#include "StoreWriter.h"

namespace {

struct ServeOptions {
    std::string host;
    int port = -1;
    std::string confPath;
    std::string outDir;
    std::string journalPath;  // the journal sink's default: <out>/reports.jsonl
    HttpLimits limits;
    QuotaLimits quota;
    bool totalQuotaGiven = false;
    // "store": the store (DIR/reports.db, or --store), a journal only with
    // --journal; "journal": the journal and a files directory alone.
    std::string sink = "store";
    StoreLocation store;
    PrunePolicy prune;
    std::vector<std::string> debugDirs;  // for reading core dumps
    std::string consoleHost;             // --console: the web console's own listener
    int consolePort = -1;
};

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
    unsigned shift = 0;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'M' || text.back() == 'G')) {
        shift = text.back() == 'K' ? 10 : text.back() == 'M' ? 20 : 30;
        text.pop_back();
    }
    if (!ParseCount(text, value) || value > (1ull << (62 - shift))) {
        return false;
    }
    value <<= shift;
    return true;
}

constexpr const char* kUsage =
    "usage: vexil-report serve --listen HOST:PORT --conf FILE (--out DIR | --store URL)\n"
    "         [--blobs DIR] [--journal FILE] [--retain-days N] [--max-store-bytes SIZE]\n"
    "         [--sink store|journal] [--debuginfo DIR]... [--console [ADDR:]PORT]\n"
    "         [--max-connections N] [--max-per-address N] [--request-deadline SECONDS]\n"
    "         [--idle-timeout SECONDS] [--workers N] [--client-quota BYTES]\n"
    "         [--total-quota BYTES] [--min-free BYTES]\n";

bool ParseOptions(const std::vector<std::string>& args, ServeOptions& options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "vexil-report serve: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
        const std::string& value = args[++i];
        unsigned long long number = 0;
        const bool isCount = ParseCount(value, number) && number <= 1000000;
        const bool isBytes = ParseBytes(value, number);
        bool ok = true;
        if (arg == "--listen") {
            ok = ParseListenAddress(value, options.host, options.port);
        } else if (arg == "--conf") {
            options.confPath = value;
        } else if (arg == "--out") {
            options.outDir = value;
        } else if (arg == "--journal") {
            options.journalPath = value;
        } else if (arg == "--console") {
            ok = ParseConsoleAddress(value, options.consoleHost, options.consolePort);
        } else if (arg == "--store") {
            options.store.store = value;
        } else if (arg == "--blobs") {
            options.store.blobs = value;
        } else if (arg == "--debuginfo") {
            ok = std::filesystem::is_directory(value);
            options.debugDirs.push_back(std::filesystem::absolute(value).string());
        } else if (arg == "--sink") {
            ok = value == "store" || value == "journal";
            options.sink = value;
        } else if (arg == "--retain-days") {
            ok = isCount && number <= 100000;
            options.prune.retainDays = static_cast<int>(number);
        } else if (arg == "--max-store-bytes") {
            ok = isBytes;
            options.prune.maxStoreBytes = static_cast<int64_t>(number);
        } else if (arg == "--max-connections") {
            ok = isCount && number > 0;
            options.limits.maxConnections = static_cast<unsigned>(number);
        } else if (arg == "--max-per-address") {
            ok = isCount && number > 0;
            options.limits.maxConnectionsPerAddress = static_cast<unsigned>(number);
        } else if (arg == "--request-deadline") {
            ok = isCount && number > 0;
            options.limits.requestDeadlineSeconds = static_cast<unsigned>(number);
        } else if (arg == "--idle-timeout") {
            ok = isCount && number > 0;
            options.limits.idleTimeoutSeconds = static_cast<unsigned>(number);
        } else if (arg == "--workers") {
            ok = isCount && number > 0 && number <= 256;
            options.limits.workers = static_cast<unsigned>(number);
        } else if (arg == "--client-quota") {
            ok = isBytes;
            options.quota.perClientBytesPerDay = number;
        } else if (arg == "--total-quota") {
            ok = isBytes;
            options.quota.totalBytes = number;
            options.totalQuotaGiven = true;
        } else if (arg == "--min-free") {
            ok = isBytes;
            options.quota.minFreeBytes = number;
        } else {
            std::fprintf(stderr, "vexil-report serve: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "vexil-report serve: %s does not take \"%s\"\n", arg.c_str(),
                         value.c_str());
            return false;
        }
    }
    const bool journalOnly = options.sink == "journal";
    if (options.host.empty() || options.confPath.empty() ||
        (options.outDir.empty() && journalOnly)) {
        std::fputs(kUsage, stderr);
        return false;
    }
    return true;
}

// A core dump of the server would hold the payload key; a debugger from
// another process of the same user could read it.
void KeepMemoryPrivate()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Every connection is a descriptor: as many as the system lets this
// process have. Without this, the default of 1024 would refuse connections
// long before the connection limits do.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void WarnAboutKeyFileMode(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        std::fprintf(stderr,
                     "vexil-report serve: warning: %s is readable by group or others (mode "
                     "%04o); keep it 0600\n",
                     path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
    }
}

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
void WaitForStop(const sigset_t& signals, ReportJournal* journal, OperatorLog& refusals)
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

// The server with the store as its sink: DIR/reports.db (or --store), the
// optional journal beside it, pruning while it runs.
int ServeStore(const ServeOptions& options, std::string& key, std::string& consoleToken)
{
    std::string error;
    StoreLocation location = options.store;
    location.out = options.outDir;
    location.conf = options.confPath;
    StoreOptions storeOptions;
    if (!ResolveStore(location, storeOptions, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitUsage;
    }
    std::unique_ptr<Store> store = OpenStore(storeOptions, error);
    if (store == nullptr) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }
    std::unique_ptr<ReportJournal> journal;
    if (!options.journalPath.empty()) {
        journal = std::make_unique<ReportJournal>();
        uint64_t repaired = 0;
        if (!journal->Open(options.journalPath, error, &repaired)) {
            std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
            return kExitFailed;
        }
        journal->SetSyncEachLine(false);
    }
    StoreStats stats;
    store->Stats(stats, error);
    QuotaLimits limits = options.quota;
    if (!options.totalQuotaGiven) {
        // The store's bound is --max-store-bytes, kept by pruning.
        limits.totalBytes = 0;
    }
    MetricsRegistry metrics;  // /metrics and /healthz; before every part that reports into it
    const std::string quotaDirectory = store->Blobs().directory();
    StorageQuota quota(quotaDirectory, limits,
                       static_cast<uint64_t>(stats.databaseBytes + stats.blobBytes));

    const sigset_t stopSignals = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Declared in this order so that they go in the reverse one: the server
    // first, then the pruner, the writer (which writes what is queued), the
    // store and the operator's output last.
    auto humanOut = std::make_unique<OperatorLog>(STDOUT_FILENO);
    auto refusalsOut = std::make_unique<OperatorLog>(STDERR_FILENO);
    StoreWriterLimits writerLimits;
    writerLimits.writers = store->Writers();
    StoreWriter writer(*store, writerLimits);
    StorePruner pruner(*store, options.prune, std::chrono::minutes(10),
                       [&refusalsOut](const PruneResult& result, const std::string& failure) {
                           if (!failure.empty()) {
                               refusalsOut->Line("vexil-report serve: pruning failed: " + failure);
                           } else if (result.eventsRemoved > 0 || result.blobsRemoved > 0) {
                               refusalsOut->Line("vexil-report serve: pruned " +
                                                 std::to_string(result.eventsRemoved) +
                                                 " events and " +
                                                 std::to_string(result.blobsRemoved) + " blobs");
                           }
                       });
    // Core dumps read by this program itself in a sandboxed child, memory
    // maps summed up, crash reports linked with their dumps, after the reply.
    AnalysisSettings analysisSettings;
    analysisSettings.program = "/proc/self/exe";
    analysisSettings.debugDirs = options.debugDirs;
    analysisSettings.regroup = grouping::GroupEvent;
    analysisSettings.log = [&humanOut](const std::string& line) {
        humanOut->Line("analysis: " + line);
    };
    AnalysisRunner analysis(*store, analysisSettings);
    IntakeCounters counters;
    StoreSinkOptions sinkOptions;
    sinkOptions.journal = journal.get();
    sinkOptions.operatorLog = humanOut.get();
    sinkOptions.quota = &quota;
    sinkOptions.stored = [&analysis](const Event& event) { analysis.Submit(event); };
    StoreSink sink(writer, store->Blobs(), sinkOptions);
    ReportIntake intake(key, sink, counters, refusalsOut.get());
    if (!key.empty()) {
        OPENSSL_cleanse(&key[0], key.size());
    }
    counters.ReportTo(metrics);
    quota.ReportTo(metrics);
    writer.ReportTo(metrics);
    pruner.ReportTo(metrics);
    analysis.ReportTo(metrics);
    ReportServer server(intake, counters, options.limits, &metrics);
    if (!server.Listen(options.host, options.port, error)) {
        std::fprintf(stderr, "vexil-report serve: cannot listen on %s: %s\n",
                     ListenAddressText(options.host, options.port).c_str(), error.c_str());
        return kExitFailed;
    }
    humanOut->Line("listening on " + ListenAddressText(options.host, server.port()));
    humanOut->Line("store: " + ShownLocation(storeOptions.location) +
                   "  blobs: " + store->Blobs().directory() +
                   (journal != nullptr ? "  journal: " + journal->path() : std::string()));

    // The operators' pages on a listener of their own: the agents' one
    // never serves them.
    std::unique_ptr<ConsoleHandler> consoleHandler;
    std::unique_ptr<ConsoleServer> console;
    if (!options.consoleHost.empty()) {
        ConsoleOptions consoleOptions;
        consoleOptions.token = std::move(consoleToken);
        consoleOptions.api.intake = &counters;
        consoleOptions.api.retention = options.prune;
        consoleHandler = std::make_unique<ConsoleHandler>(*store, std::move(consoleOptions));
        console = std::make_unique<ConsoleServer>(*consoleHandler);
        console->ReportTo(metrics);
        if (!console->Listen(options.consoleHost, options.consolePort, error)) {
            std::fprintf(stderr, "vexil-report serve: cannot listen on %s: %s\n",
                         ConsoleAddressText(options.consoleHost, options.consolePort).c_str(),
                         error.c_str());
            return kExitFailed;
        }
        humanOut->Line("console on http://" +
                       ConsoleAddressText(options.consoleHost, console->port()) + "/");
    }

    // What a server stopped before it came to: a week back, as the queues
    // take it; after the first lines, which scripts read.
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const int64_t resumed = analysis.Resume(7, nowMs);
    if (resumed > 0) {
        humanOut->Line("analysis: " + std::to_string(resumed) +
                       " stored events not looked at yet, queued");
    }

    WaitForStop(stopSignals, journal.get(), *refusalsOut);
    if (console != nullptr) {
        console->Stop();
    }
    // The writer first: every report it holds is written and answered while
    // the server can still send the answer; later ones are refused (503).
    writer.Stop();
    server.Stop();
    analysis.Stop();
    humanOut->Line("stopped");
    return kExitOk;
}

}  // namespace

int RunServe(const std::vector<std::string>& args)
{
    ServeOptions options;
    if (!ParseOptions(args, options)) {
        return kExitUsage;
    }
    KeepMemoryPrivate();
    RaiseDescriptorLimit();
    WarnAboutKeyFileMode(options.confPath);
    std::string key;
    std::string error;
    if (!LoadPayloadKey(options.confPath, key, error)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }

    // The console's access rule is checked before anything listens.
    std::string consoleToken;
    if (!options.consoleHost.empty() &&
        (options.sink != "store" ||
         !LoadConsoleToken(options.confPath, options.consoleHost, consoleToken, error))) {
        std::fprintf(stderr, "vexil-report serve: %s\n",
                     options.sink != "store" ? "--console needs the store, not --sink journal"
                                             : error.c_str());
        return kExitFailed;
    }

    if (options.sink == "store") {
        return ServeStore(options, key, consoleToken);
    }

    std::error_code ignored;
    std::filesystem::create_directories(options.outDir, ignored);
    const std::string outDir = std::filesystem::absolute(options.outDir, ignored).string();
    const std::string journalPath =
        options.journalPath.empty() ? outDir + "/reports.jsonl" : options.journalPath;
    FileStore files;
    ReportJournal journal;
    uint64_t repaired = 0;
    if (!files.Open(outDir + "/files", error) || !journal.Open(journalPath, error, &repaired)) {
        std::fprintf(stderr, "vexil-report serve: %s\n", error.c_str());
        return kExitFailed;
    }
    if (repaired > 0) {
        std::fprintf(stderr,
                     "vexil-report serve: %s ended in an unfinished line; %llu bytes cut off\n",
                     journalPath.c_str(), static_cast<unsigned long long>(repaired));
    }
    MetricsRegistry metrics;  // /metrics and /healthz; before every part that reports into it
    StorageQuota quota(outDir, options.quota, BytesUnder(outDir + "/files") + journal.size());

    // Before any thread starts, so that every thread has them blocked and
    // this one takes them with sigwait.
    const sigset_t stopSignals = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail (and be cut back), not the server.
    ::signal(SIGXFSZ, SIG_IGN);

    // Declared in this order so that they go in the reverse one: the server
    // first, the sink and the operator's output last.
    auto humanOut = std::make_unique<OperatorLog>(STDOUT_FILENO);
    auto refusalsOut = std::make_unique<OperatorLog>(STDERR_FILENO);
    IntakeCounters counters;
    JournalSink sink(files, journal, quota, humanOut.get());
    ReportIntake intake(key, sink, counters, refusalsOut.get());
    if (!key.empty()) {
        OPENSSL_cleanse(&key[0], key.size());
    }
    counters.ReportTo(metrics);
    quota.ReportTo(metrics);
    sink.ReportTo(metrics);
    ReportServer server(intake, counters, options.limits, &metrics);
    if (!server.Listen(options.host, options.port, error)) {
        std::fprintf(stderr, "vexil-report serve: cannot listen on %s: %s\n",
                     ListenAddressText(options.host, options.port).c_str(), error.c_str());
        return kExitFailed;
    }
    humanOut->Line("listening on " + ListenAddressText(options.host, server.port()));
    humanOut->Line("reports: " + journalPath + "  files: " + outDir + "/files");

    WaitForStop(stopSignals, &journal, *refusalsOut);
    server.Stop();
    humanOut->Line("stopped");
    return kExitOk;
}

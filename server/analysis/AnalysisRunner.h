#pragma once

// What happens to a stored event after its reply: core dumps read, maps summed, crashes linked.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "FairQueue.h"
#include "MetricsRegistry.h"
#include "StackSandbox.h"
#include "Store.h"

namespace analysis {

// What happens to a stored event after the reply to its agent: a core dump
// is read in a sandboxed child and its backtraces stored with it (regrouped
// by them); a memory map gets its summary, a last-log report its line count;
// a crash report and a core dump of the same host and program close in time
// are linked. Nothing here holds up the intake: Submit only queues.

struct AnalysisSettings {
    std::string program;                  // vexil-report, for the sandboxed reader
    std::vector<std::string> debugDirs;   // passed to the reader
    std::vector<std::string> sourceDirs;  // passed to the reader
    std::string blobDirectory;            // where the store keeps <sha256> files
    SandboxLimits limits;
    ReaderIdentity reader;  // whom the sandboxed reader runs as
    size_t coreWorkers = 2;
    // Dumps waiting in memory; more stay unread in the store and are taken
    // up from there once readers are free.
    size_t coreQueue = 64;
    size_t lightQueue = 10000;  // everything else waiting
    int64_t linkWindowMs = 5 * 60 * 1000;
    // How long a stopping runner goes on with the events it has, before it
    // stops the readers at work.
    std::chrono::milliseconds stopGrace{10000};
    // The grouping engine: the event's fingerprint and title from its kind,
    // record and analysis. Without it the event keeps its issue.
    std::function<void(model::Event&)> regroup;
    // One line per event processed, for the server's output; may be empty.
    std::function<void(const std::string&)> log;
    // The agent an event came from (its address), for the readers' turns
    // and the storage quota. Empty: the event's peer as stored.
    std::function<std::string(const model::Event&)> clientOf;
    // Reserves bytes of an analysis against the agent's storage quota and
    // the free-space floor; false with why when they are not to be kept.
    // Empty: no bound.
    std::function<bool(const std::string& client, uint64_t bytes, std::string& why)> reserve;
    // How many days back a free reader looks in the store for dumps left
    // unread.
    int backlogDays = 7;
    // On a store that several servers share (its dumps are jobs there): how
    // long this server's claim on a dump holds unless renewed (it is renewed
    // while the dump is read), so how long a dump of a server that died
    // waits for another; and how many claims a dump gets before it is
    // given up.
    std::chrono::milliseconds leaseTime{60000};
    int maxAttempts = 3;
    // This server among those of the store; empty: its host, process and a
    // random part.
    std::string holder;
    // Dumps whose last read missed modules' debug information are read
    // again by a free reader: a sweep every rereadEvery (0: never) of at
    // most rereadBatch of them, each at most once per rereadAfter, so that a
    // module no server will ever know costs a read now and then, not a
    // reader. Only with debug directories or debuginfod servers to ask.
    std::chrono::milliseconds rereadEvery{10 * 60 * 1000};
    size_t rereadBatch = 4;
    std::chrono::milliseconds rereadAfter{6 * 3600 * 1000};
};

struct AnalysisCounts {
    int64_t done = 0;
    int64_t failed = 0;
    int64_t linked = 0;
    int64_t overflowed = 0;  // dumps left in the store for later: the queue was full
    int64_t takenOver = 0;   // dumps of another server (its claim lapsed) read here
    int64_t rereadSweeps = 0;
    int64_t reread = 0;        // dumps read again
    int64_t rereadBetter = 0;  // ... whose new read was kept
};

class AnalysisRunner {
public:
    AnalysisRunner(store::Store& store, AnalysisSettings settings);
    ~AnalysisRunner() { Stop(); }
    // Takes no more events and goes on with those it has for stopGrace,
    // then stops the readers at work (their dumps are stored with that
    // reason); events still queued then stay unprocessed. Once.
    void Stop();
    AnalysisRunner(const AnalysisRunner&) = delete;
    AnalysisRunner& operator=(const AnalysisRunner&) = delete;

    // For events that are durable in the store (their id set). Never blocks
    // on the store or a reader.
    void Submit(const std::vector<model::Event>& events);
    void Submit(const model::Event& event);

    // Queues the stored events of the last `days` days that were never
    // looked at (a server stopped before it came to them), newest first, as
    // many as the queues take without overflowing; how many.
    int64_t Resume(int days, int64_t nowMs);

    // Waits until nothing is queued or being worked on, at most timeout;
    // true when idle.
    bool WaitIdle(std::chrono::milliseconds timeout);
    AnalysisCounts Counts() const;

    // The queues' depths and what was processed, on /metrics. While the
    // runner lives.
    void ReportTo(metrics::MetricsRegistry& registry);

private:
    struct Job {
        model::Event event;
        bool claimed = false;  // on a shared store: claim is this server's
        store::AnalysisClaim claim;
    };
    class Queue {
    public:
        explicit Queue(size_t limit) : m_limit(limit) {}
        size_t limit() const { return m_limit; }
        std::deque<Job> jobs;

    private:
        size_t m_limit;
    };

    void Work(Queue& queue);
    // With m_mutex held: whether a free reader should sweep for dumps to
    // read again now.
    bool RereadDue() const;
    void SweepRereads();
    void WorkCores();
    // On a shared store: claims the job of a dump taken from the queue;
    // false when it is not this server's to read.
    bool ClaimQueued(Job& job);
    // On a shared store, with the queue empty: a dump whose claim lapsed
    // or that no server took up; false when there is none.
    bool ClaimLapsed(Job& job);
    // Renews this server's claims while it holds any.
    void KeepLeases();
    // A dump claimed too often: given up with why.
    bool GiveUp(Job& job);
    std::string GivenUp() const;
    // The job's claim no longer held here (finished, or left to lapse).
    void Release(const Job& job);
    // The store's dumps left unread, into the queue as far as it takes them.
    int64_t Refill(int days, int64_t nowMs);
    // With m_mutex held; false when it or another dump was left for later.
    bool QueueCore(const model::Event& event);
    bool Idle() const;  // with m_mutex held
    std::string ClientOf(const model::Event& event) const;
    void Process(Job& job);
    void ProcessCore(Job& job);
    void ProcessMemoryMap(model::Event& event);
    void ProcessLastLog(model::Event& event);
    void Link(const model::Event& event);
    void Keep(model::Event& event, const std::string& analysis, const std::string& status,
              const Job* job = nullptr);
    std::string BlobPath(const model::Event& event) const;
    void Log(const std::string& line);

    store::Store& m_store;
    const AnalysisSettings m_settings;
    const bool m_shared;
    const std::string m_holder;
    size_t m_claims = 0;  // claims this server holds now
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    FairQueue m_cores;
    std::set<int64_t> m_coreIds;  // queued or being read
    bool m_backlog = false;       // dumps left in the store since the last refill
    bool m_refilling = false;
    bool m_rereading = false;
    std::chrono::steady_clock::time_point m_nextReread;
    std::map<int64_t, std::chrono::steady_clock::time_point> m_rereadAt;  // last tries
    Queue m_light;
    size_t m_busy = 0;
    bool m_stopping = false;
    bool m_abandon = false;
    std::atomic<bool> m_cancel{false};
    AnalysisCounts m_counts;
    std::vector<std::thread> m_threads;
    // Last, so that it leaves the registry before anything it reads goes.
    metrics::MetricsRegistration m_registration;
};

}  // namespace analysis

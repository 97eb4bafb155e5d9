/*
 * Analyses stored reports on background threads and writes the results back to the store. Submit,
 * Resume and Refill fill two bounded queues, one for core dumps and one for lighter reports;
 * WorkCores and Work drain them through Process, and Keep stores most outcomes. When the store is
 * shared, a dump is claimed before it is read, KeepLeases renews the claims, and dumps whose claim
 * lapsed are taken over. Idle core readers also reread older dumps that lack debug names. One
 * mutex guards queues, flags and counters, and it is released around store calls and analysis.
 */
#include "AnalysisRunner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <rapidjson/document.h>

#include "CoreReread.h"
#include "LastLogLines.h"
#include "MemoryMapSummary.h"
#include "TextSafety.h"

namespace analysis {

namespace {

// The library sends at most 196608 bytes of map and a watch text; a blob
// far larger than that is not read into memory.
constexpr size_t kMaxMemoryMapBytes = 64u << 20;

// Accepts exactly 64 lowercase hex digits. BlobPath asks the store for a file only after this
// check, so an empty or malformed digest never gets there.
bool IsSha256(const std::string& text)
{
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Appends to content and may leave a partial text behind when it returns false. An empty file is a
// success with nothing added.
bool ReadBounded(const std::string& path, size_t limit, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last, short read sets the fail bit but still delivers bytes, so gcount is used
        // before the stream state is looked at again.
        content.append(buffer, static_cast<size_t>(in.gcount()));
        if (content.size() > limit) {
            return false;
        }
    }
    // Reaching the end sets the fail bit as well, so only the bad bit counts as a read error.
    return !in.bad();
}

// Wall-clock time, because it is compared with times in the store; the runner's own intervals use
// the steady clock.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// host:pid:random, unique among the servers of a store even when a
// restarted one gets its old process id back.
std::string DefaultHolder()
{
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    std::random_device random;
    // The tail fits: two colons, at most 20 characters of process id, 8 hex digits and the
    // terminator make 31.
    char tail[32];
    std::snprintf(tail, sizeof tail, ":%ld:%08x", static_cast<long>(::getpid()), random());
    return std::string(host) + tail;
}

// How often a shared store is asked for dumps whose claim lapsed, and
// claims are renewed: well within the lease.
std::chrono::milliseconds PollPeriod(std::chrono::milliseconds lease)
{
    // A quarter of the lease, held between 100 and 5000 ms. A lease of 8 s gives 2000, one of 60 s
    // gives 5000 and one of 200 ms gives 100.
    return std::max(std::chrono::milliseconds(100),
                    std::min(std::chrono::milliseconds(5000), lease / 4));
}

std::string Seconds(std::chrono::milliseconds elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(elapsed.count()) / 1000.0);
    return text;
}

// "SIGSEGV in parse_header" or "SIGSEGV in korvalinmonitor+0x1200": the
// crashing thread's innermost frame, for the operator's line.
std::string Headline(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    // A failed parse leaves the document null, so unreadable text ends here with an empty
    // headline.
    if (!document.IsObject()) {
        return "";
    }
    const auto text = [](const rapidjson::Value& object, const char* name) {
        const auto member = object.FindMember(name);
        return member != object.MemberEnd() && member->value.IsString()
                   ? std::string(member->value.GetString(), member->value.GetStringLength())
                   : std::string();
    };
    std::string line = text(document, "signal_name");
    if (line.empty()) {
        line = "no signal";
    }
    const auto crashing = document.FindMember("crashing_thread");
    const auto threads = document.FindMember("threads");
    if (crashing == document.MemberEnd() || !crashing->value.IsInt() ||
        threads == document.MemberEnd() || !threads->value.IsArray()) {
        return line;
    }
    const int index = crashing->value.GetInt();
    // The index comes from the analysis text, so it is checked against the array before use. A
    // missing or odd part from here on shortens the headline instead of failing it.
    if (index < 0 || index >= static_cast<int>(threads->value.Size())) {
        return line;
    }
    const rapidjson::Value& thread = threads->value[static_cast<rapidjson::SizeType>(index)];
    const auto frames = thread.FindMember("frames");
    if (frames == thread.MemberEnd() || !frames->value.IsArray() || frames->value.Empty() ||
        !frames->value[0].IsObject()) {
        return line;
    }
    const rapidjson::Value& top = frames->value[0];
    std::string where = text(top, "function");
    if (where.empty()) {
        // Without a function name, the module's file name and the offset stand in:
        // "/usr/lib/libx.so" with offset "0x10" gives "libx.so+0x10".
        const std::string module = text(top, "module");
        where = module.substr(module.rfind('/') == std::string::npos ? 0 : module.rfind('/') + 1) +
                "+" + text(top, "offset");
    }
    return line + " in " + text::Printable(where, 200);
}

}  // namespace

AnalysisRunner::AnalysisRunner(store::Store& store, AnalysisSettings settings)
    : m_store(store),
      m_settings(std::move(settings)),
      m_shared(store.SharesAnalysis()),
      m_holder(m_settings.holder.empty() ? DefaultHolder() : m_settings.holder),
      m_cores(m_settings.coreQueue),
      m_light(m_settings.lightQueue)
{
    // Set before the threads start, since RereadDue reads it. The first sweep thus comes one full
    // interval after the start.
    m_nextReread = std::chrono::steady_clock::now() + m_settings.rereadEvery;
    // Zero configured workers still means one, otherwise queued dumps would never be read.
    const size_t workers = m_settings.coreWorkers == 0 ? 1 : m_settings.coreWorkers;
    for (size_t i = 0; i < workers; ++i) {
        m_threads.emplace_back([this] { WorkCores(); });
    }
    m_threads.emplace_back([this] { Work(m_light); });
    if (m_shared) {
        m_threads.emplace_back([this] { KeepLeases(); });
    }
}

// Stops in two stages: first no new work is taken and the queues may drain for stopGrace, then the
// rest is abandoned and running reads are cancelled. A second call finds no threads and returns.
void AnalysisRunner::Stop()
{
    if (m_threads.empty()) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        // The wait releases the mutex, which lets the workers finish their jobs and report idle.
        m_idle.wait_for(lock, m_settings.stopGrace, [this] { return Idle(); });
        // Set under the mutex, so a thread between testing its condition and going to sleep cannot
        // miss it.
        m_abandon = true;
    }
    // Running reads hold a pointer to this flag. It is raised only after the grace time, because
    // they would otherwise be cut short at once.
    m_cancel = true;
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
}

void AnalysisRunner::Submit(const std::vector<model::Event>& events)
{
    for (const model::Event& event : events) {
        Submit(event);
    }
}

// Takes only kinds that have an analysis, and only events with a store id, since results are
// written back by id. Must be called without m_mutex held.
void AnalysisRunner::Submit(const model::Event& event)
{
    const bool core = event.kind == model::EventKind::kCoreDump;
    const bool light = event.kind == model::EventKind::kMemoryMap ||
                       event.kind == model::EventKind::kLastLog ||
                       event.kind == model::EventKind::kCrash;
    if ((!core && !light) || event.id == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        if (core) {
            // Counts one overflow whether this dump was turned away or pushed another one out. The
            // wake below follows in both cases, because a backlog is work for a free reader too.
            m_counts.overflowed += QueueCore(event) ? 0 : 1;
        } else if (m_light.jobs.size() < m_light.limit()) {
            Job job;
            job.event = event;
            m_light.jobs.push_back(std::move(job));
        } else {
            ++m_counts.overflowed;
            // The report keeps its empty status in the store, where Resume looks for memory maps
            // and log tails.
            return;
        }
    }
    m_wake.notify_all();
}

// Needs m_mutex held. True means that nothing was left out, which includes a dump already queued
// or being read. False means that this dump or a displaced one stays in the store as backlog.
bool AnalysisRunner::QueueCore(const model::Event& event)
{
    if (m_coreIds.count(event.id) != 0) {
        return true;
    }
    model::Event displaced;
    bool displacedAny = false;
    if (!m_cores.Push(ClientOf(event), event, displaced, displacedAny)) {
        // Unread in the store; a free reader takes it up from there.
        m_backlog = true;
        return false;
    }
    m_coreIds.insert(event.id);
    if (displacedAny) {
        // Forgetting the displaced id is what lets a later Refill queue that dump again.
        m_coreIds.erase(displaced.id);
        m_backlog = true;
    }
    return !displacedAny;
}

// Needs m_mutex held. Refilling and rereading are tested on their own because they run unlocked
// without raising m_busy.
bool AnalysisRunner::Idle() const
{
    // A stopping runner leaves its backlog in the store for the next start.
    return m_busy == 0 && m_cores.empty() && m_light.jobs.empty() && !m_refilling && !m_rereading &&
           (m_stopping || !m_backlog);
}

// Names the client that the core queue and the reserve callback account an event to; without a
// clientOf setting it is the event's peer.
std::string AnalysisRunner::ClientOf(const model::Event& event) const
{
    return m_settings.clientOf ? m_settings.clientOf(event) : event.peer;
}

// Queues what earlier runs left unanalysed and returns how many reports it handed over. Crash
// events are not listed: their only work is Link, which sets no analysis status that could tell
// them apart.
int64_t AnalysisRunner::Resume(int days, int64_t nowMs)
{
    int64_t queued = Refill(days, nowMs);
    for (const model::EventKind kind : {model::EventKind::kMemoryMap, model::EventKind::kLastLog}) {
        store::EventFilter filter;
        filter.kind = std::string(model::EventKindName(kind));
        // The 64-bit start of the product matters: 30 days are 2592000000 ms, more than a 32-bit
        // int holds.
        filter.sinceMs = nowMs - int64_t{days} * 24 * 3600 * 1000;
        filter.limit = 1000;
        // A few pages at most: what does not fit the queue waits for the next start.
        for (int page = 0; page < 20; ++page) {
            std::vector<model::Event> events;
            std::string error;
            if (!m_store.ListEvents(filter, events, error) || events.empty()) {
                break;
            }
            for (const model::Event& event : events) {
                if (!event.analysisStatus.empty()) {
                    continue;
                }
                {
                    // The lock ends before Submit, which takes the same mutex and would otherwise
                    // deadlock.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_stopping || m_light.jobs.size() >= m_light.limit()) {
                        // The break leaves only the inner loop; setting the page to 20 ends the
                        // outer one as well.
                        page = 20;
                        break;
                    }
                }
                Submit(event);
                ++queued;
            }
            // The next page goes on below the last id seen, so pages do not overlap.
            filter.beforeId = events.back().id;
        }
    }
    return queued;
}

int64_t AnalysisRunner::Refill(int days, int64_t nowMs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the listing, so that a dump turned away while the listing runs sets it
        // again and is not forgotten.
        m_backlog = false;
    }
    store::EventFilter filter;
    filter.kind = std::string(model::EventKindName(model::EventKind::kCoreDump));
    filter.sinceMs = nowMs - int64_t{days} * 24 * 3600 * 1000;
    filter.limit = 1000;
    int64_t queued = 0;
    // Oldest unread first would need the whole list; newest first, a few
    // pages: what does not fit is marked as backlog again by the queue.
    for (int page = 0; page < 20; ++page) {
        std::vector<model::Event> events;
        std::string error;
        if (!m_store.ListEvents(filter, events, error) || events.empty()) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const model::Event& event : events) {
            if (m_stopping) {
                return queued;
            }
            // A dump being read still has an empty status in the store; its id in m_coreIds is
            // what keeps it from being queued twice.
            if (event.analysisStatus.empty() && event.id != 0 && m_coreIds.count(event.id) == 0) {
                queued += QueueCore(event) ? 1 : 0;
            }
        }
        // Woken after each page, so readers can start while the next page is listed.
        m_wake.notify_all();
        if (m_backlog) {
            break;  // full again
        }
        filter.beforeId = events.back().id;
    }
    return queued;
}

// Returns false when the timeout passes with work still queued or running, and also while a
// backlog remains.
bool AnalysisRunner::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return Idle(); });
}

AnalysisCounts AnalysisRunner::Counts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

// Runs the light queue. After a stop it goes on until the queue is empty or m_abandon is set, so
// queued reports still get the grace time.
void AnalysisRunner::Work(Queue& queue)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [&] { return m_stopping || !queue.jobs.empty(); });
        if (m_abandon || queue.jobs.empty()) {
            return;  // stopping, with nothing left or no time left
        }
        Job job = std::move(queue.jobs.front());
        queue.jobs.pop_front();
        // Raised before the mutex is released; otherwise Idle could see an empty queue and no busy
        // worker while this job is in hand.
        ++m_busy;
        lock.unlock();
        Process(job);
        lock.lock();
        --m_busy;
        m_idle.notify_all();
    }
}

// Needs m_mutex held. Rereads come last: they wait until no dump is queued or left as backlog, and
// an interval or batch size of zero turns them off.
bool AnalysisRunner::RereadDue() const
{
    return m_settings.rereadEvery.count() > 0 && m_settings.rereadBatch > 0 && !m_rereading &&
           !m_stopping && m_cores.empty() && !m_backlog &&
           std::chrono::steady_clock::now() >= m_nextReread;
}

// The loop of each core reader. Every wake leads to at most one kind of work, and then all
// conditions are tested again, because another reader may have changed them meanwhile. Queued
// dumps go first, since RereadDue and the refill both need an empty queue.
void AnalysisRunner::WorkCores()
{
    const std::chrono::milliseconds poll = PollPeriod(m_settings.leaseTime);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        const auto ready = [&] {
            return m_stopping || !m_cores.empty() || (m_backlog && !m_refilling) || RereadDue();
        };
        // A shared store's dumps of servers that died come up without a
        // Submit: asked for in turn while the queue is empty. Past the
        // sweep's time while another reader sweeps: wait for a wake, not for
        // a moment already gone.
        const auto now = std::chrono::steady_clock::now();
        const bool sweepLater = m_settings.rereadEvery.count() > 0 && now < m_nextReread;
        bool woken = true;
        if (m_shared || sweepLater) {
            auto until = m_shared ? now + poll : m_nextReread;
            if (m_shared && sweepLater) {
                until = std::min(until, m_nextReread);
            }
            // False means that the time ran out with nothing to do, which on a shared store is the
            // moment to look for lapsed claims.
            woken = m_wake.wait_until(lock, until, ready);
        } else {
            m_wake.wait(lock, ready);
        }
        if (m_abandon || (m_stopping && m_cores.empty())) {
            return;  // stopping, with nothing left or no time left
        }
        if (!woken) {
            // Without a shared store the timeout only served the sweep's time, so the conditions
            // are simply tested again.
            if (!m_shared) {
                continue;
            }
            Job job;
            ++m_busy;
            lock.unlock();
            const bool found = ClaimLapsed(job);
            if (found) {
                Process(job);
            }
            lock.lock();
            // ClaimLapsed added the id itself; when it finds nothing it leaves no id behind.
            if (found) {
                m_coreIds.erase(job.event.id);
            }
            --m_busy;
            m_idle.notify_all();
            continue;
        }
        if (RereadDue()) {
            // Set under the mutex, so a second reader sees the sweep as taken and only one runs at
            // a time.
            m_rereading = true;
            lock.unlock();
            SweepRereads();
            lock.lock();
            m_rereading = false;
            // Counted from the end of the sweep, so a long one is not followed at once by the
            // next.
            m_nextReread = std::chrono::steady_clock::now() + m_settings.rereadEvery;
            m_idle.notify_all();
            m_wake.notify_all();  // the other readers wait for the new time
            continue;
        }
        if (m_cores.empty() && !(m_backlog && !m_refilling)) {
            continue;  // woken for a sweep another reader took
        }
        if (m_cores.empty()) {
            // A free reader and dumps left in the store: take them up.
            m_refilling = true;
            lock.unlock();
            // Refill locks the mutex itself and calls the store, so it runs unlocked; m_refilling
            // keeps the other readers from listing the same dumps.
            Refill(m_settings.backlogDays, NowMs());
            lock.lock();
            m_refilling = false;
            m_idle.notify_all();
            continue;
        }
        Job job;
        m_cores.Pop(job.event);
        ++m_busy;
        lock.unlock();
        // A shared store may have given the dump to another server, so it is read only if the
        // claim succeeds. Either way the id is forgotten below.
        if (!m_shared || ClaimQueued(job)) {
            Process(job);
        }
        lock.lock();
        m_coreIds.erase(job.event.id);
        --m_busy;
        m_idle.notify_all();
    }
}

// Claims the dump just taken from the queue. False covers both a store error, which is logged, and
// a dump that is no longer to be had, which is not.
bool AnalysisRunner::ClaimQueued(Job& job)
{
    std::string error;
    if (!m_store.ClaimAnalysis(m_holder, job.event.id, NowMs(), m_settings.leaseTime.count(),
                               m_settings.leaseTime.count(), job.claim, job.claimed, error)) {
        // Its job stays in the store: this server or another takes it up
        // once it has waited past the lease.
        Log("event " + std::to_string(job.event.id) + ": cannot claim its core-dump: " + error);
        return false;
    }
    if (!job.claimed) {
        return false;  // another server's, or done
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // KeepLeases renews only while this is above zero, so each claim counted here needs exactly
    // one Release, directly or through Keep.
    ++m_claims;
    return true;
}

// Asks with event id 0, which names no particular dump, and learns from the claim which one it
// got. On success the claim is counted and the id is in m_coreIds, and the caller must remove that
// id after processing.
bool AnalysisRunner::ClaimLapsed(Job& job)
{
    std::string error;
    if (!m_store.ClaimAnalysis(m_holder, 0, NowMs(), m_settings.leaseTime.count(),
                               m_settings.leaseTime.count(), job.claim, job.claimed, error) ||
        !job.claimed) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_claims;
        // Entered before the event is loaded, so a Refill running meanwhile does not queue the
        // same dump.
        m_coreIds.insert(job.claim.eventId);
    }
    job.event.id = job.claim.eventId;
    job.event.kind = model::EventKind::kCoreDump;
    if (!m_store.GetEvent(job.claim.eventId, job.event, error)) {
        // Pruned since, or the store did not answer: its claim lapses and
        // it comes up again, until it is given up (which removes its job;
        // no grouping without the event).
        bool kept = false;
        // With maxAttempts at 3, claims 1 to 3 are left to lapse and come up again, and the fourth
        // ends the job.
        if (job.claim.attempt > m_settings.maxAttempts &&
            !m_store.FinishAnalysis(m_holder, job.claim, "", GivenUp(), "", "", kept, error)) {
            Log("event " + std::to_string(job.claim.eventId) + ": " + error);
        }
        // Release takes the mutex itself, so it has to come before the lock below.
        Release(job);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_coreIds.erase(job.claim.eventId);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts.takenOver;
    }
    Log("event " + std::to_string(job.claim.eventId) + " core-dump taken up (claim " +
        std::to_string(job.claim.attempt) + ")");
    return true;
}

// True means that the failure has been recorded and the claim released through Keep, so the caller
// must not touch the claim again.
bool AnalysisRunner::GiveUp(Job& job)
{
    if (job.claim.attempt <= m_settings.maxAttempts) {
        return false;
    }
    Keep(job.event, "", GivenUp(), &job);
    return true;
}

std::string AnalysisRunner::GivenUp() const
{
    return "failed: not read after " + std::to_string(m_settings.maxAttempts) +
           " attempts: each server that read it stopped before it finished";
}

// Renews this server's claims until the runner is abandoned or has drained. It goes on during the
// grace time, as reads may still be running then.
void AnalysisRunner::KeepLeases()
{
    const std::chrono::milliseconds period = PollPeriod(m_settings.leaseTime);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, period, [this] { return m_abandon || (m_stopping && Idle()); })) {
        if (m_claims == 0) {
            continue;
        }
        // The store call may be slow, so the workers are not kept waiting on the mutex for it.
        lock.unlock();
        std::string error;
        if (!m_store.RenewAnalyses(m_holder, NowMs(), m_settings.leaseTime.count(), error)) {
            Log("cannot renew the claims on core dumps: " + error);
        }
        lock.lock();
    }
}

// Picks finished dumps whose analysis still lacks debug names and reads them again. Runs without
// m_mutex held, on the one reader that set m_rereading.
void AnalysisRunner::SweepRereads()
{
    // A DEBUGINFOD_URLS that is unset, empty or only blanks counts as no source.
    const bool sources =
        !m_settings.debugDirs.empty() ||
        std::string(std::getenv("DEBUGINFOD_URLS") != nullptr ? std::getenv("DEBUGINFOD_URLS") : "")
                .find_first_not_of(' ') != std::string::npos;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts.rereadSweeps;
    }
    if (!sources) {
        return;  // nothing could name more frames than the last read did
    }
    const auto now = std::chrono::steady_clock::now();
    store::EventFilter filter;
    filter.kind = std::string(model::EventKindName(model::EventKind::kCoreDump));
    filter.sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     int64_t{m_settings.backlogDays} * 24 * 3600 * 1000;
    // Five pages of 200 mean that a sweep looks at no more than 1000 dumps, however few of them
    // qualify.
    filter.limit = 200;
    std::vector<model::Event> chosen;
    // A few pages, newest first: the sweep is bounded, not the store.
    for (int page = 0; page < 5 && chosen.size() < m_settings.rereadBatch; ++page) {
        std::vector<model::Event> events;
        std::string error;
        if (!m_store.ListEvents(filter, events, error) || events.empty()) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const model::Event& event : events) {
            if (chosen.size() >= m_settings.rereadBatch) {
                break;
            }
            // Only complete analyses qualify, and a dump that is queued or being read is left to
            // its reader.
            if (event.analysisStatus != "done" || m_coreIds.count(event.id) != 0 ||
                MissingDebug(event.analysis).empty()) {
                continue;
            }
            const auto tried = m_rereadAt.find(event.id);
            if (tried != m_rereadAt.end() && now - tried->second < m_settings.rereadAfter) {
                continue;
            }
            // Noted when the dump is chosen, not when its read succeeds, so one that fails also
            // waits out rereadAfter before its next turn.
            m_rereadAt[event.id] = now;
            chosen.push_back(event);
        }
        filter.beforeId = events.back().id;
    }
    RereadSettings reread;
    reread.program = m_settings.program;
    reread.debugDirs = m_settings.debugDirs;
    reread.sourceDirs = m_settings.sourceDirs;
    reread.reader = m_settings.reader;
    reread.limits = m_settings.limits;
    reread.regroup = m_settings.regroup;
    // Without a reserve setting the callback stays empty; calling the wrapper would otherwise
    // invoke an empty function and throw.
    if (m_settings.reserve) {
        reread.reserve = [this](const model::Event& event, uint64_t bytes, std::string& why) {
            return m_settings.reserve(ClientOf(event), bytes, why);
        };
    }
    reread.cancel = &m_cancel;
    for (const model::Event& event : chosen) {
        {
            // Looked at between dumps, so a stop does not have to wait for the rest of the batch.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
            ++m_counts.reread;
        }
        const RereadResult result = RereadCore(m_store, reread, event);
        if (result.outcome == RereadOutcome::kBetter) {
            Log("event " + std::to_string(event.id) + " core-dump read again with more names" +
                (result.issueAfter != result.issueBefore
                     ? ", now in issue " + std::to_string(result.issueAfter)
                     : std::string()));
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts.rereadBetter;
        } else if (result.outcome == RereadOutcome::kFailed) {
            Log("event " + std::to_string(event.id) + " core-dump not read again: " + result.why);
        }
    }
    // Tries of events long out of the window are forgotten.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries this old no longer hold a dump back in the test above, so dropping them changes no
    // choice and keeps the map from growing.
    for (auto it = m_rereadAt.begin(); it != m_rereadAt.end();) {
        it = now - it->second >= m_settings.rereadAfter ? m_rereadAt.erase(it) : std::next(it);
    }
}

// Called without m_mutex, since each branch may take it.
void AnalysisRunner::Process(Job& job)
{
    model::Event& event = job.event;
    switch (event.kind) {
        case model::EventKind::kCoreDump:
            ProcessCore(job);
            // Linking needs only the event's host, app and time, so it follows even when the dump
            // could not be read.
            Link(event);
            break;
        case model::EventKind::kMemoryMap:
            ProcessMemoryMap(event);
            break;
        case model::EventKind::kLastLog:
            ProcessLastLog(event);
            break;
        case model::EventKind::kCrash:
            Link(event);
            break;
        default:
            break;
    }
}

// Returns an empty path both for a malformed digest and for content the store cannot provide;
// callers treat the two alike.
std::string AnalysisRunner::BlobPath(const model::Event& event) const
{
    std::string path;
    std::string error;
    if (!IsSha256(event.blobSha256) || !m_store.Blobs().LocalPath(event.blobSha256, path, error)) {
        return "";
    }
    return path;
}

void AnalysisRunner::ProcessCore(Job& job)
{
    model::Event& event = job.event;
    // Null on a store that is not shared, which makes Keep write by event id instead of finishing
    // a claim.
    const Job* claimed = job.claimed ? &job : nullptr;
    if (claimed != nullptr && GiveUp(job)) {
        return;
    }
    const std::string path = BlobPath(event);
    if (path.empty()) {
        Keep(event, "", "failed: the dump's content is not in the store", claimed);
        return;
    }
    SandboxRequest request;
    request.program = m_settings.program;
    request.corePath = path;
    request.debugDirs = m_settings.debugDirs;
    request.sourceDirs = m_settings.sourceDirs;
    request.identity = m_settings.reader;
    request.cancel = &m_cancel;
    const SandboxResult result = RunStackSandboxed(request, m_settings.limits);
    const std::string took = " (" + Seconds(result.elapsed) + ")";
    // Tested before the general failure, so that a read cut off by Stop is not recorded as a
    // failed dump while another server could still read it.
    if (!result.ok && claimed != nullptr && m_cancel) {
        // Stopping: the claim lapses and another server reads the dump.
        Log("event " + std::to_string(event.id) + " core-dump left to another server" + took);
        // Keep is not called on this path, so the claim has to be given back to the count here.
        Release(job);
        return;
    }
    if (!result.ok) {
        Log("event " + std::to_string(event.id) + " core-dump not read: " + result.reason + took);
        Keep(event, "", "failed: " + result.reason, claimed);
        return;
    }
    Log("event " + std::to_string(event.id) + " core-dump read: " + Headline(result.json) + took);
    Keep(event, result.json, "done", claimed);
}

// Lowers only the local count and tells the store nothing. It does not clear job.claimed, so a
// second call would count twice, and the caller must not hold m_mutex.
void AnalysisRunner::Release(const Job& job)
{
    if (job.claimed) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_claims;
    }
}

void AnalysisRunner::ProcessMemoryMap(model::Event& event)
{
    const std::string path = BlobPath(event);
    std::string content;
    if (path.empty() || !ReadBounded(path, kMaxMemoryMapBytes, content)) {
        Keep(event, "", "failed: the memory map's content cannot be read");
        return;
    }
    Keep(event, MemoryMapSummaryJson(SummariseMemoryMap(content)), "done");
}

void AnalysisRunner::ProcessLastLog(model::Event& event)
{
    rapidjson::Document record;
    record.Parse(event.record.c_str(), event.record.size());
    int64_t lines = 0;
    // The order matters: HasMember needs an object, and looking up a missing member is an
    // assertion failure in rapidjson.
    if (!record.IsObject() || !record.HasMember("logdata") || !record["logdata"].IsString() ||
        !CountLastLogLines(
            std::string_view(record["logdata"].GetString(), record["logdata"].GetStringLength()),
            lines)) {
        Keep(event, "", "failed: the log tail is not Base64 text");
        return;
    }
    Keep(event, LastLogJson(lines), "done");
}

// Ends an analysis in a fixed order: reserve space, regroup, store, release the claim, count. A
// null job means that no claim is involved.
void AnalysisRunner::Keep(model::Event& event, const std::string& result,
                          const std::string& outcome, const Job* job)
{
    std::string analysis = result;
    std::string status = outcome;
    std::string why;
    // What the analysis adds to the store is the agent's, as its report was.
    if (!analysis.empty() && m_settings.reserve &&
        !m_settings.reserve(ClientOf(event), analysis.size(), why)) {
        // A refused reservation drops the text but still stores a status, so the report does not
        // come back as unread.
        analysis.clear();
        status = "failed: the analysis is not kept: " + why;
    }
    event.analysis = analysis;
    event.analysisStatus = status;
    // Runs after the new analysis is set on the event and before the store call, which writes the
    // event's fingerprint and title with the result.
    if (m_settings.regroup) {
        m_settings.regroup(event);
    }
    std::string error;
    // UpdateAnalysis does not report this, so it starts as true and only FinishAnalysis can clear
    // it.
    bool kept = true;
    const bool stored = job != nullptr
                            ? m_store.FinishAnalysis(m_holder, job->claim, analysis, status,
                                                     event.fingerprint, event.title, kept, error)
                            : m_store.UpdateAnalysis(event.id, analysis, status, event.fingerprint,
                                                     event.title, error);
    if (job != nullptr) {
        Release(*job);
    }
    // A result that lost its claim counts neither as done nor as failed here.
    if (stored && !kept) {
        // Its claim lapsed and another server has it now: that one's counts.
        Log("event " + std::to_string(event.id) + " " +
            std::string(model::EventKindName(event.kind)) +
            " analysed here after its claim lapsed: not kept");
        return;
    }
    if (!stored) {
        Log("event " + std::to_string(event.id) + ": cannot store its analysis: " + error);
    } else if (job != nullptr) {
        // Said once per dump of a shared store, by the server that kept it.
        Log("event " + std::to_string(event.id) + " core-dump analysis kept (claim " +
            std::to_string(job->claim.attempt) + ")");
    } else if (event.kind != model::EventKind::kCoreDump) {
        Log("event " + std::to_string(event.id) + " " +
            std::string(model::EventKindName(event.kind)) + " " + status);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts as done only if the analysis succeeded and was also stored; a good read that could
    // not be written is a failure.
    ++(status == "done" && stored ? m_counts.done : m_counts.failed);
}

// Pairs a crash report with a core dump of the same host and app, whichever arrives second.
// Without a match it leaves both as they are.
void AnalysisRunner::Link(const model::Event& event)
{
    std::string error;
    model::Event current;
    // Loads the event again, because the job's copy may predate a link made from the other side.
    if (!m_store.GetEvent(event.id, current, error) || current.linkedEventId != 0) {
        return;
    }
    store::EventFilter filter;
    filter.kind = std::string(model::EventKindName(event.kind == model::EventKind::kCrash
                                                       ? model::EventKind::kCoreDump
                                                       : model::EventKind::kCrash));
    filter.host = event.hostUuid.empty() ? event.hostIp : event.hostUuid;
    // The range reaches both ways, since either report may come first: received at 1000000 with a
    // window of 60000, it runs from 940000 to 1060001.
    filter.sinceMs = event.receivedMs - m_settings.linkWindowMs;
    filter.untilMs = event.receivedMs + m_settings.linkWindowMs + 1;
    filter.limit = 100;
    std::vector<model::Event> candidates;
    // An empty host would not tie the search to one machine, so nothing is linked then.
    if (filter.host.empty() || !m_store.ListEvents(filter, candidates, error)) {
        return;
    }
    const model::Event* best = nullptr;
    for (const model::Event& candidate : candidates) {
        if (candidate.id == event.id || candidate.linkedEventId != 0 ||
            candidate.app != event.app) {
            continue;
        }
        const int64_t distance = std::llabs(candidate.receivedMs - event.receivedMs);
        // The nearest in time wins: of candidates 3000 ms before and 2000 ms after, the second is
        // taken. At equal distance the one listed first stays.
        if (best == nullptr || distance < std::llabs(best->receivedMs - event.receivedMs)) {
            best = &candidate;
        }
    }
    if (best == nullptr || !m_store.LinkEvents(event.id, best->id, error)) {
        return;
    }
    Log("event " + std::to_string(event.id) + " linked with event " + std::to_string(best->id));
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.linked;
}

// Called from several threads and without m_mutex held, so the log callback has to cope with
// concurrent calls.
void AnalysisRunner::Log(const std::string& line)
{
    if (m_settings.log) {
        m_settings.log(line);
    }
}

void AnalysisRunner::ReportTo(metrics::MetricsRegistry& registry)
{
    // The collector uses this runner each time metrics are gathered, so the registration must not
    // outlive it.
    m_registration = registry.AddCollector([this](metrics::PrometheusText& text) {
        size_t cores = 0;
        size_t light = 0;
        size_t busy = 0;
        AnalysisCounts counts;
        {
            // All values are copied under one lock, so they belong to the same moment, and the
            // text is built after the workers can go on.
            std::lock_guard<std::mutex> lock(m_mutex);
            cores = m_cores.size();
            light = m_light.jobs.size();
            busy = m_busy;
            counts = m_counts;
        }
        text.Family("vexil_analysis_queue_depth", "gauge",
                    "Stored reports waiting to be analysed: core dumps, and the others.");
        text.Sample("vexil_analysis_queue_depth", {{"queue", "core"}}, static_cast<double>(cores));
        text.Sample("vexil_analysis_queue_depth", {{"queue", "other"}}, static_cast<double>(light));
        text.Family("vexil_analysis_busy", "gauge", "Reports being analysed now.");
        text.Sample("vexil_analysis_busy", {}, static_cast<double>(busy));
        text.Family("vexil_analysis_processed_total", "counter",
                    "Reports analysed since the server started, by outcome.");
        text.Sample("vexil_analysis_processed_total", {{"outcome", "done"}},
                    static_cast<double>(counts.done));
        text.Sample("vexil_analysis_processed_total", {{"outcome", "failed"}},
                    static_cast<double>(counts.failed));
        text.Family(
            "vexil_analysis_overflowed_total", "counter",
            "Stored reports not analysed, or core dumps left for later, because a queue was full.");
        text.Sample("vexil_analysis_overflowed_total", {}, static_cast<double>(counts.overflowed));
    });
}

}  // namespace analysis

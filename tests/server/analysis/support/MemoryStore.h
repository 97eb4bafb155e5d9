/*
 * Stands in for a real store in analysis tests by holding events in a vector, while blobs go to a
 * BlobStore in a given directory. A test puts events in with Add and content in with Keep, lets
 * the analysis read and update them through the store interface, and looks at the result with Get
 * and updates. An event's id is its position plus one, which makes each lookup a plain index. One
 * mutex guards the events and the update count, so the analysis may run on another thread than the
 * test.
 */
#pragma once

#include <mutex>
#include <vector>

#include "Store.h"

// The few store operations the analysis uses, over a vector: events by id,
// the analysis and the links written back. Everything else refuses.
class MemoryStore : public store::Store {
public:
    explicit MemoryStore(const std::string& blobDirectory)
    {
        std::string error;
        m_blobs.Open(blobDirectory, error);
    }
    // Hands out the blob store itself, outside the mutex, which covers just the events and the
    // counter.
    store::BlobStore& Blobs() override { return m_blobs; }
    // Keeps content as a blob; its name.
    std::string Keep(const std::string& content)
    {
        std::string sha;
        std::string error;
        m_blobs.Put(content, sha, error);
        return sha;
    }

    // Replaces whatever id the event came with. The first gets 1, which leaves 0 free to mean no
    // event.
    int64_t Add(model::Event event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        event.id = static_cast<int64_t>(m_events.size()) + 1;
        m_events.push_back(event);
        return event.id;
    }
    // Returns a copy, so the caller can inspect it without the lock while the analysis goes on. An
    // id that was not given out makes at() throw.
    model::Event Get(int64_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.at(static_cast<size_t>(id - 1));
    }
    // Successful UpdateAnalysis calls so far, so a test can tell an analysis written once from one
    // written twice or not at all.
    int updates()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_updates;
    }

    // Refuses with a status instead of false; events enter this store through Add.
    store::StoreStatus Append(std::vector<model::Event>&, std::string& error) override
    {
        No(error);
        return store::StoreStatus::kRefused;
    }
    bool ListIssues(const store::IssueFilter&, store::IssuePage&, std::string& error) override
    {
        return No(error);
    }
    bool GetIssue(int64_t, store::IssueRow&, std::string& error) override { return No(error); }
    bool DailyTrend(const std::vector<int64_t>&, int, int64_t,
                    std::map<int64_t, std::vector<int64_t>>&, std::string& error) override
    {
        return No(error);
    }
    bool Counts(int64_t, const std::string&, int64_t, int64_t, std::vector<store::Bucket>&,
                std::string& error) override
    {
        return No(error);
    }
    bool IssueHosts(int64_t, std::vector<std::pair<std::string, int64_t>>&,
                    std::vector<std::string>&, std::string& error) override
    {
        return No(error);
    }
    bool ListEvents(const store::EventFilter& filter, std::vector<model::Event>& events,
                    std::string&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        events.clear();
        // Newest first, as the stores give them.
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
            const model::Event& event = *it;
            // Counts matches rather than events looked at, so filtered-out events do not use up
            // the limit. A limit of 0 gives an empty list.
            if (static_cast<int>(events.size()) >= filter.limit) {
                break;
            }
            // A zero or empty field sets no condition. beforeId leaves out the id itself, so with
            // three events and beforeId 3 the result is 2 and 1. The time range includes sinceMs
            // and leaves out untilMs, so adjoining ranges share no event. A host matches by either
            // its uuid or its address.
            if ((filter.beforeId == 0 || event.id < filter.beforeId) &&
                (filter.kind.empty() || model::EventKindName(event.kind) == filter.kind) &&
                (filter.host.empty() || filter.host == event.hostUuid ||
                 filter.host == event.hostIp) &&
                (filter.sinceMs == 0 || event.receivedMs >= filter.sinceMs) &&
                (filter.untilMs == 0 || event.receivedMs < filter.untilMs)) {
                events.push_back(event);
            }
        }
        return true;
    }
    bool CountEvents(const store::EventFilter&, int64_t&, std::string& error) override
    {
        return No(error);
    }
    bool GetEvent(int64_t id, model::Event& event, std::string& error) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Unlike Get, an unknown id is reported through error and false, as the interface expects,
        // and event is left untouched.
        if (id < 1 || id > static_cast<int64_t>(m_events.size())) {
            error = "no such event";
            return false;
        }
        event = m_events[static_cast<size_t>(id - 1)];
        return true;
    }
    bool ListHosts(std::vector<store::HostRow>&, std::string& error) override { return No(error); }
    bool PageHosts(const store::PageRange&, store::HostPage&, std::string& error) override
    {
        return No(error);
    }
    bool PageIssueHosts(int64_t, const store::PageRange&, store::IssueHostPage&,
                        std::string& error) override
    {
        return No(error);
    }
    bool GetHost(const std::string&, store::HostRow&, std::string& error) override
    {
        return No(error);
    }
    bool SetIssueResolved(int64_t, bool, int64_t, std::string& error) override { return No(error); }
    bool UpdateAnalysis(int64_t id, const std::string& analysis, const std::string& status,
                        const std::string& fingerprint, const std::string& title,
                        std::string& error) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id < 1 || id > static_cast<int64_t>(m_events.size())) {
            error = "no such event";
            return false;
        }
        // The reference stays valid because the lock is held: an Add in between could move the
        // vector's elements.
        model::Event& event = m_events[static_cast<size_t>(id - 1)];
        // All four values are replaced, so an empty string clears what was there; the caller
        // passes the old fingerprint or title to keep it.
        event.analysis = analysis;
        event.analysisStatus = status;
        event.fingerprint = fingerprint;
        event.title = title;
        // Reached just for a known id, so refused updates are not counted.
        ++m_updates;
        return true;
    }
    // Writes both directions under one lock, so no reader sees a link on one side alone. Both ids
    // must exist, since at() throws otherwise, and a link already stored on either event is
    // overwritten.
    bool LinkEvents(int64_t first, int64_t second, std::string&) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.at(static_cast<size_t>(first - 1)).linkedEventId = second;
        m_events.at(static_cast<size_t>(second - 1)).linkedEventId = first;
        return true;
    }
    bool Regroup(const std::function<void(model::Event&)>&, int64_t&, std::string& error) override
    {
        return No(error);
    }
    bool Prune(const store::PrunePolicy&, int64_t, store::PruneResult&, std::string& error) override
    {
        return No(error);
    }
    bool Stats(store::StoreStats&, std::string& error) override { return No(error); }

private:
    // Sets the error and gives false, so an unsupported operation can return it directly. The
    // caller's output arguments stay as they were.
    static bool No(std::string& error)
    {
        error = "not kept by this store";
        return false;
    }
    store::BlobStore m_blobs;
    // Guards m_events and m_updates; each method that touches them takes it, and none calls
    // another that does, since it cannot be locked twice by one thread.
    std::mutex m_mutex;
    // Element i holds the event with id i + 1, so removing or reordering elements would break the
    // lookups by id.
    std::vector<model::Event> m_events;
    int m_updates = 0;
};

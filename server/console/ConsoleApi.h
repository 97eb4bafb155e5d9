#pragma once

// The console's JSON API under /api/.

#include <cstdint>
#include <optional>
#include <string>

#include "AlertQueries.h"
#include "ConsoleHttp.h"
#include "QueryParameters.h"
#include "Store.h"

namespace intake {
class IntakeCounters;
}

namespace console {

struct ConsoleApiOptions {
    // Shown on the server page: the pruning server's policy; none when this
    // process prunes nothing and its settings file names none.
    std::optional<store::PrunePolicy> retention;
    const intake::IntakeCounters* intake = nullptr;  // the agents' listener, when there is one
    query::AlertSetup alerts;                        // the alert rules and channels, shown as set
};

// The JSON API under /api/, read-only but for triage, in the
// query layer's parameters and objects (the query commands' own):
//   GET  /api/issues?kind=&app=&host=&text=&status=&since=&until=&sort=&order=&limit=&offset=
//   GET  /api/issues/N?limit=&offset=       the issue, a page of its hosts, versions, latest event
//   GET  /api/issues/N/events?before=&limit=
//   GET  /api/issues/N/counts?bucket=hour|day&since=&until=
//   POST /api/issues/N/resolve, /api/issues/N/reopen
//   POST /api/issues/N/triage               form: action=&version=&until=&events=&assignee=&text=
//   POST /api/triage?<the list's filter>    the same form with ids=i1,i2 or all=1
//   POST /api/issues/N/merge                form: into=iM; every event of N into M
//   POST /api/events/N/split                the event into an issue of its own
//   GET  /api/issues/N/history              its triage history and events per client version
//   GET  /api/versions?since=&until=        every client version's figures, events per day
//   GET  /api/events/N                      the event, its record and analysis
//   GET  /api/events/N/download             its core dump, memory map or log tail
//   GET  /api/hosts?limit=&offset=, /api/hosts/KEY?before=&limit=
//   GET  /api/counts?bucket=&since=&until=  every event
//   GET  /api/server                        what was received and refused, the store
//   GET  /api/alerts?before=&limit=          alerts fired and their delivery; rules, channels
// The caller has checked who asks (and, for POSTs, the origin); actor
// names them in the audit log of a change.
class ConsoleApi {
public:
    ConsoleApi(store::Store& store, ConsoleApiOptions options);

    http::HttpResponse Handle(const http::HttpRequest& request, int64_t nowMs,
                              const std::string& actor);

private:
    http::HttpResponse Issues(const http::HttpRequest& request, int64_t nowMs);
    http::HttpResponse Issue(int64_t id, const http::HttpRequest& request);
    http::HttpResponse Events(const query::Parameters& parameters, int64_t nowMs);
    http::HttpResponse Counts(const query::Parameters& parameters, int64_t nowMs);
    http::HttpResponse Facets(int64_t id);
    http::HttpResponse SetResolved(int64_t id, bool resolved, int64_t nowMs,
                                   const http::HttpRequest& request, const std::string& actor);
    http::HttpResponse TriageOne(int64_t id, int64_t nowMs, const http::HttpRequest& request,
                                 const std::string& actor);
    http::HttpResponse TriageMany(int64_t nowMs, const http::HttpRequest& request,
                                  const std::string& actor);
    http::HttpResponse Merge(int64_t id, int64_t nowMs, const http::HttpRequest& request,
                             const std::string& actor);
    http::HttpResponse Split(int64_t id, int64_t nowMs, const http::HttpRequest& request,
                             const std::string& actor);
    http::HttpResponse IssueTriage(int64_t id);
    http::HttpResponse Versions(const query::Parameters& parameters, int64_t nowMs);
    http::HttpResponse OneEvent(int64_t id);
    http::HttpResponse Download(int64_t id);
    http::HttpResponse Hosts(const http::HttpRequest& request);
    http::HttpResponse OneHost(const std::string& key, const http::HttpRequest& request,
                               int64_t nowMs);
    http::HttpResponse Server(int64_t nowMs);
    http::HttpResponse Alerts(const query::Parameters& parameters);

    store::Store& m_store;
    ConsoleApiOptions m_options;
};

// {"error": text} with the status.
http::HttpResponse JsonError(int status, const std::string& text);
// A JSON body with the status.
http::HttpResponse JsonAnswer(int status, std::string body);

}  // namespace console

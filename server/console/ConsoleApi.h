#pragma once

#include <cstdint>
#include <string>

#include "AlertQueries.h"
#include "ConsoleHttp.h"
#include "QueryParameters.h"
#include "Store.h"

class IntakeCounters;

struct ConsoleApiOptions {
    PrunePolicy retention;                   // shown on the server page
    const IntakeCounters* intake = nullptr;  // the agents' listener, when there is one
    query::AlertSetup alerts;                // the alert rules and channels, shown as set
};

// The JSON API under /api/, read-only but for resolve and reopen, in the
// query layer's parameters and objects (the query commands' own):
//   GET  /api/issues?kind=&app=&host=&text=&status=&since=&until=&sort=&order=&limit=&offset=
//   GET  /api/issues/N                      the issue, its hosts, versions, latest event
//   GET  /api/issues/N/events?before=&limit=
//   GET  /api/issues/N/counts?bucket=hour|day&since=&until=
//   POST /api/issues/N/resolve, /api/issues/N/reopen
//   GET  /api/events/N                      the event, its record and analysis
//   GET  /api/events/N/download             its core dump, memory map or log tail
//   GET  /api/hosts, /api/hosts/KEY?before=&limit=
//   GET  /api/counts?bucket=&since=&until=  every event
//   GET  /api/server                        what was received and refused, the store
//   GET  /api/alerts?before=&limit=          alerts fired and their delivery; rules, channels
// The caller has checked who asks (and, for POSTs, the origin).
class ConsoleApi {
public:
    ConsoleApi(Store& store, ConsoleApiOptions options);

    HttpResponse Handle(const HttpRequest& request, int64_t nowMs);

private:
    HttpResponse Issues(const HttpRequest& request, int64_t nowMs);
    HttpResponse Issue(int64_t id);
    HttpResponse Events(const query::Parameters& parameters, int64_t nowMs);
    HttpResponse Counts(const query::Parameters& parameters, int64_t nowMs);
    HttpResponse SetResolved(int64_t id, bool resolved, int64_t nowMs);
    HttpResponse OneEvent(int64_t id);
    HttpResponse Download(int64_t id);
    HttpResponse Hosts();
    HttpResponse OneHost(const std::string& key, const HttpRequest& request, int64_t nowMs);
    HttpResponse Server(int64_t nowMs);
    HttpResponse Alerts(const query::Parameters& parameters);

    Store& m_store;
    ConsoleApiOptions m_options;
};

// {"error": text} with the status.
HttpResponse JsonError(int status, const std::string& text);

/*
 * Writes the server's state as one JSON object: the current time, the store's totals, the
 * retention limits and the intake counters. ServerStatusJson opens the object and each key, and a
 * helper then writes the single value that belongs to that key. All helpers share one writer, so
 * every object or array a helper starts must be ended before it returns, or what follows lands at
 * the wrong level.
 */
#include "ServerStatusJson.h"

#include "QueryJson.h"

namespace query {
namespace {

void WriteStore(JsonWriter& out, const store::StoreStats& stats)
{
    out.StartObject();
    out.Key("events");
    out.Int64(stats.events);
    out.Key("issues");
    out.Int64(stats.issues);
    out.Key("hosts");
    out.Int64(stats.hosts);
    out.Key("database_bytes");
    out.Int64(stats.databaseBytes);
    out.Key("blob_bytes");
    out.Int64(stats.blobBytes);
    // WriteTime takes the key as an argument, so no Key call comes before it, unlike for the
    // numbers above.
    WriteTime(out, "oldest_event", stats.oldestEventMs);
    out.EndObject();
}

// Writes the limits as they are set, not how much of them is used; database_bytes and blob_bytes
// in the store object show that.
void WriteRetention(JsonWriter& out, const store::PrunePolicy& retention)
{
    out.StartObject();
    out.Key("retain_days");
    out.Int(retention.retainDays);
    out.Key("max_store_bytes");
    out.Int64(retention.maxStoreBytes);
    out.EndObject();
}

// Minutes without traffic are left out; the page draws them as 0.
void WriteMinutes(JsonWriter& out, const std::vector<intake::IntakeSnapshot::Minute>& minutes)
{
    out.StartArray();
    // Each entry carries its own start time, so a reader places it by that and not by its index.
    for (const intake::IntakeSnapshot::Minute& minute : minutes) {
        out.StartObject();
        WriteTime(out, "start", minute.startMs);
        out.Key("received");
        out.Uint64(minute.received);
        out.Key("refused");
        out.Uint64(minute.refused);
        out.EndObject();
    }
    out.EndArray();
}

void WriteIntake(JsonWriter& out, const intake::IntakeSnapshot& snapshot)
{
    out.StartObject();
    WriteTime(out, "started", snapshot.startedMs);
    out.Key("received");
    out.Uint64(snapshot.received);
    out.Key("accepted");
    out.Uint64(snapshot.accepted);
    out.Key("per_minute");
    WriteMinutes(out, snapshot.lastMinutes);
    out.Key("refused_by_status");
    out.StartArray();
    // Written as a list of objects because a JSON key has to be a string, while the status is a
    // number.
    for (const auto& [status, count] : snapshot.refusedByStatus) {
        out.StartObject();
        out.Key("status");
        out.Int(status);
        out.Key("count");
        out.Uint64(count);
        out.EndObject();
    }
    out.EndArray();
    out.Key("refused_by_reason");
    out.StartArray();
    for (const auto& [reason, count] : snapshot.refusedByReason) {
        out.StartObject();
        out.Key("reason");
        // The reason is written as a value through WriteText, not as a key.
        WriteText(out, reason);
        out.Key("count");
        out.Uint64(count);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

}  // namespace

std::string ServerStatusJson(const store::StoreStats& stats, const store::PrunePolicy* retention,
                             const intake::IntakeSnapshot* intake, int64_t nowMs)
{
    // The writer works on this buffer, so the buffer is declared first and outlives it.
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    WriteTime(out, "now", nowMs);
    out.Key("store");
    WriteStore(out, stats);
    out.Key("retention");
    // The key is written in both cases, so a reader finds "retention" and "intake" every time and
    // tests them for null.
    if (retention == nullptr) {
        out.Null();
    } else {
        WriteRetention(out, *retention);
    }
    out.Key("intake");
    if (intake == nullptr) {
        out.Null();
    } else {
        WriteIntake(out, *intake);
    }
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace query

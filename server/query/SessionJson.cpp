/*
 * Builds two small JSON replies, one with a session and its lifetime in milliseconds, the other
 * with a url; both copy the finished text out of a local buffer before it goes away.
 */
#include "SessionJson.h"

#include "QueryJson.h"

namespace query {

std::string SessionJson(const std::string& session, int64_t lifetimeMs)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("session");
    WriteText(out, session);
    out.Key("lifetime_ms");
    out.Int64(lifetimeMs);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string TicketJson(const std::string& url)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("url");
    WriteText(out, url);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace query

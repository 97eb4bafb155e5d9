#include "AccountJson.h"

#include "QueryJson.h"

namespace query {

std::string WhoAmIJson(const std::string& user, const std::string& role)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("user");
    if (user.empty()) {
        out.Null();
    } else {
        WriteText(out, user);
    }
    out.Key("role");
    WriteText(out, role);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string UsersJson(const std::vector<store::UserRow>& users)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("users");
    out.StartArray();
    for (const store::UserRow& user : users) {
        out.StartObject();
        out.Key("name");
        WriteText(out, user.name);
        out.Key("role");
        WriteText(out, user.role);
        out.Key("created_ms");
        out.Int64(user.createdMs);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string AuditJson(const std::vector<store::AuditRow>& rows, bool more)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("entries");
    out.StartArray();
    for (const store::AuditRow& row : rows) {
        out.StartObject();
        out.Key("id");
        out.Int64(row.id);
        out.Key("at_ms");
        out.Int64(row.atMs);
        out.Key("actor");
        WriteText(out, row.actor);
        out.Key("action");
        WriteText(out, row.action);
        out.Key("target");
        WriteText(out, row.target);
        out.Key("address");
        WriteText(out, row.address);
        out.EndObject();
    }
    out.EndArray();
    out.Key("next_before");
    if (more && !rows.empty()) {
        out.Int64(rows.back().id);
    } else {
        out.Null();
    }
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace query

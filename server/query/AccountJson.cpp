/*
 * Turns account rows and values into compact JSON strings. Each function drives its own writer
 * over its own buffer, so calls share no state, and the keys come out in the order they are
 * written. Rows are copied field by field, so a field added to a row type stays out of the answers
 * until a line here writes it.
 */
#include "AccountJson.h"

#include "QueryJson.h"

namespace query {

std::string WhoAmIJson(const std::string& user, const std::string& role)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("user");
    // An empty name stands for no user and becomes null, so a reader can tell it from a real name.
    // The role is written in both cases.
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
    // No users still gives an array, {"users":[]}, because it is opened and closed outside the
    // loop.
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

// The password goes into the answer as passed in, so the returned string is itself a secret and
// must be kept out of logs.
std::string NewPasswordJson(const std::string& user, const std::string& role,
                            const std::string& password)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("user");
    WriteText(out, user);
    out.Key("role");
    WriteText(out, role);
    out.Key("password");
    WriteText(out, password);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An empty user goes to WriteText like any other here, without the explicit null of WhoAmIJson.
std::string UserJson(const std::string& user, const std::string& role)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("user");
    WriteText(out, user);
    out.Key("role");
    WriteText(out, role);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string TokensJson(const std::vector<store::TokenRow>& tokens)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("tokens");
    out.StartArray();
    // Tokens come out in the order passed in; nothing is sorted or filtered here.
    for (const store::TokenRow& token : tokens) {
        out.StartObject();
        out.Key("id");
        out.Int64(token.id);
        out.Key("scope");
        WriteText(out, token.scope);
        out.Key("created_ms");
        out.Int64(token.createdMs);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The secret is written under "token", a key the token list does not have, so a caller that drops
// this string cannot get it back from there.
std::string NewTokenJson(int64_t id, const std::string& scope, const std::string& secret)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("id");
    out.Int64(id);
    out.Key("scope");
    WriteText(out, scope);
    out.Key("token");
    WriteText(out, secret);
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string RevokedJson(int64_t revoked)
{
    rapidjson::StringBuffer buffer;
    JsonWriter out(buffer);
    out.StartObject();
    out.Key("revoked");
    out.Int64(revoked);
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
    // The last row's id becomes the next page's cursor, so the rows have to be in paging order:
    // ids 9, 8, 7 with more set give 7. The empty check guards back(), which is undefined on an
    // empty vector.
    if (more && !rows.empty()) {
        out.Int64(rows.back().id);
    } else {
        out.Null();
    }
    out.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace query

#include "ReportIntake.h"

#include <time.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using report_decoder::ReportKind;

std::string StringOr(const rapidjson::Value& record, const char* name, const char* fallback)
{
    const auto member = record.FindMember(name);
    if (member == record.MemberEnd()) {
        return fallback;
    }
    if (member->value.IsString()) {
        return std::string(member->value.GetString(), member->value.GetStringLength());
    }
    if (member->value.IsInt64()) {
        return std::to_string(member->value.GetInt64());
    }
    return fallback;
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

std::string HumanLine(const std::string& received, const std::string& peer, size_t bodySize,
                      const rapidjson::Value& record, const std::string& savedFile,
                      size_t savedSize)
{
    const ReportKind kind = report_decoder::DetectKind(record);
    std::string line = received + "  " + std::string(report_decoder::KindName(kind));
    line.resize(received.size() + 2 + 9, ' ');
    line += "app=" + OrDash(report_decoder::AppNameOf(record));
    line += " ip=" + OrDash(report_decoder::IdentityIpOf(record));
    switch (kind) {
        case ReportKind::kError:
            line += " errno=" + StringOr(record, "error_no", "?");
            break;
        case ReportKind::kKillSelf:
            line += " reason=" + StringOr(record, "kill_reason", "?");
            break;
        case ReportKind::kFile:
            line += " logfile=" + OrDash(StringOr(record, "logfile", ""));
            line += " saved=files/" + savedFile.substr(savedFile.find_last_of('/') + 1) + " (" +
                    std::to_string(savedSize) + " bytes)";
            break;
        default:
            break;
    }
    line += " body=" + std::to_string(bodySize) + " from " + peer;
    return line;
}

}  // namespace

std::string UtcTimestampNow()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    ::gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t length = ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
    return std::string(text, length) + millis;
}

std::string JournalLine(const std::string& received, const std::string& peer, size_t bodySize,
                        const rapidjson::Value& record, const std::string& savedFile,
                        size_t savedSize)
{
    const ReportKind kind = report_decoder::DetectKind(record);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("received");
    writer.String(received.data(), static_cast<rapidjson::SizeType>(received.size()));
    writer.Key("peer");
    writer.String(peer.data(), static_cast<rapidjson::SizeType>(peer.size()));
    writer.Key("body_size");
    writer.Uint64(bodySize);
    writer.Key("kind");
    const std::string_view kindName = report_decoder::KindName(kind);
    writer.String(kindName.data(), static_cast<rapidjson::SizeType>(kindName.size()));
    writer.Key("record");
    if (kind != ReportKind::kFile) {
        record.Accept(writer);
    } else {
        writer.StartObject();
        for (auto member = record.MemberBegin(); member != record.MemberEnd(); ++member) {
            const std::string_view name(member->name.GetString(), member->name.GetStringLength());
            if (name == "logdata") {
                writer.Key("saved_file");
                writer.String(savedFile.data(), static_cast<rapidjson::SizeType>(savedFile.size()));
                writer.Key("saved_size");
                writer.Uint64(savedSize);
                continue;
            }
            member->name.Accept(writer);
            member->value.Accept(writer);
        }
        writer.EndObject();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

ReportIntake::ReportIntake(std::string payloadKey, FileStore& files, ReportJournal& journal,
                           size_t maxInflated)
    : m_payloadKey(std::move(payloadKey)),
      m_files(files),
      m_journal(journal),
      m_maxInflated(maxInflated)
{
}

IntakeResult ReportIntake::Accept(const std::string& body, const std::string& peer)
{
    const std::string received = UtcTimestampNow();
    report_decoder::DecodedRecord decoded = report_decoder::DecodeEnvelope(body, m_payloadKey);
    if (!decoded.ok()) {
        return {report_decoder::HttpStatusFor(decoded.error), decoded.message};
    }
    const ReportKind kind = report_decoder::DetectKind(decoded.record);
    if (kind == ReportKind::kUnknown) {
        return {400, "the record is not a known report kind"};
    }

    std::string savedFile;
    size_t savedSize = 0;
    if (kind == ReportKind::kFile) {
        report_decoder::FileContent file =
            report_decoder::ExtractFileContent(decoded.record, m_maxInflated);
        if (!file.ok()) {
            return {400, file.message};
        }
        std::string error;
        if (!m_files.Save(file.name, file.content, savedFile, error)) {
            return {500, error};
        }
        savedSize = file.content.size();
    }

    const std::string line =
        JournalLine(received, peer, body.size(), decoded.record, savedFile, savedSize);
    std::string error;
    if (!m_journal.Append(
            line, HumanLine(received, peer, body.size(), decoded.record, savedFile, savedSize),
            error)) {
        if (!savedFile.empty()) {
            m_files.Remove(savedFile);
        }
        return {500, error};
    }
    return {200, "accepted " + std::string(report_decoder::KindName(kind)) + " report"};
}

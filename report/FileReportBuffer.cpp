#include "FileReportBuffer.h"

#include <limits>
#include <string_view>

#include "HostIdentity.h"
#include "JsonRecord.h"
#include "PayloadCipher.h"
#include "PostEnvelope.h"
#include "ReportError.h"
#include "SealedRecord.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

// Frees the buffer now rather than at the end of the scope.
void Release(std::string& text)
{
    std::string().swap(text);
}

size_t Base64Length(size_t bytes)
{
    return (bytes + 2) / 3 * 4;
}

// The last member around its value, and the record's closing brace:
// ,"logdata":"<value>"}
constexpr std::string_view kLogdataOpen = ",\"logdata\":\"";
constexpr std::string_view kLogdataClose = "\"}";

// The record's members before "logdata", whose value is added last.
void AddHeadMembers(JsonRecord& record, const std::string& name)
{
    const std::string identityIp = ReadIdentityIp();
    record.AddString("app_name", "vexil_client");
    record.AddString("client_ip", identityIp);
    record.AddString("cur_version", ReadClientVersion());
    record.AddString("type", "log");
    record.AddString("file_type", "core");
    record.AddString("logfile", name);
    record.AddInt("base64", 1);
    record.AddString("vm_id", "");
    record.AddString("uuid", GetUuid());
    record.AddString("compress", "zlib");
}

// The length of the body for a serialised record of plainLength bytes: the
// cipher adds a fixed overhead (version, nonce, tag), found by encrypting
// nothing.
bool PredictBodyLength(size_t plainLength, size_t& bodyLength)
{
    std::string probe;
    if (!EncryptWithPayloadKey(std::string(), probe)) {
        return false;
    }
    bodyLength = HexEnvelopeLength(plainLength + probe.size());
    return true;
}

}  // namespace

bool BuildFileReportBuffer(std::string data, const std::string& name, size_t bodyLimit,
                           FileReportBody& body)
{
    try {
        JsonRecord record;
        AddHeadMembers(record, name);

        std::string compressed = zub::CZipUtil::zlibCompress(data);
        Release(data);

        // Base64 text needs no JSON escaping, so the serialised record's
        // length is known now: a body that cannot fit is never built.
        std::string head;
        if (!record.SerializeTo(head)) {
            return false;
        }
        const size_t plainLength = head.size() - 1 + kLogdataOpen.size() +
                                   Base64Length(compressed.size()) + kLogdataClose.size();
        if (HexEnvelopeLength(plainLength) > bodyLimit) {
            size_t predicted = 0;
            if (!PredictBodyLength(plainLength, predicted)) {
                return false;
            }
            body.text.clear();
            body.size = predicted;
            return true;
        }

        // The record is the head with its closing brace replaced by the last
        // member, whose Base64 value is written once, straight into place:
        // the bytes the JSON writer would give, without two more copies of
        // the largest text of the report.
        std::string plain;
        plain.reserve(plainLength);
        plain.append(head, 0, head.size() - 1);
        plain += kLogdataOpen;
        zub::CAlgorithmUtil::appendBase64(compressed, plain);
        Release(compressed);
        plain += kLogdataClose;
        Release(head);

        std::string envelope;
        if (!SealPlainText(std::move(plain), envelope)) {
            return false;
        }
        body.size = envelope.size();
        body.text.swap(envelope);
        return true;
    } catch (...) {
        return false;
    }
}

std::string CReportError::GetSendBuffer(const std::string& data, const std::string& name)
{
    try {
        FileReportBody body;
        if (!BuildFileReportBuffer(data, name, std::numeric_limits<size_t>::max(), body)) {
            return {};
        }
        return std::move(body.text);
    } catch (...) {
        return {};
    }
}

#include "FileReportBuffer.h"

#include <limits>
#include <string_view>

#include "HostIdentity.h"
#include "JsonRecord.h"
#include "PayloadCipher.h"
#include "PostEnvelope.h"
#include "ReportError.h"
#include "ReportSettings.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

// Frees the buffer now rather than at the end of the scope.
void Release(std::string& text)
{
    std::string().swap(text);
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

// The serialised record: the head members, then "logdata". Base64 text needs
// no escaping and is then written once, straight into place: the bytes the JSON
// writer would give, without two more copies of the largest text of the report.
bool SerializeRecord(JsonRecord& record, std::string encoded, std::string& plain)
{
    if (!IsPlainJsonText(encoded)) {
        record.AddString("logdata", encoded);
        Release(encoded);
        return record.SerializeTo(plain);
    }
    std::string head;
    if (!record.SerializeTo(head)) {
        return false;
    }
    std::string text;
    text.reserve(head.size() - 1 + kLogdataOpen.size() + encoded.size() + kLogdataClose.size());
    text.append(head, 0, head.size() - 1);
    Release(head);
    text += kLogdataOpen;
    text += encoded;
    Release(encoded);
    text += kLogdataClose;
    plain.swap(text);
    return true;
}

// The length of the envelope of cipher's hex text, measured a piece at a time
// so that a body over the limit is never held whole.
size_t MeasuredHexEnvelopeLength(const std::string& cipher)
{
    constexpr size_t kPiece = 1 << 20;  // a multiple of every block a hex text could have
    size_t hexLength = 0;
    for (size_t at = 0; at < cipher.size(); at += kPiece) {
        hexLength += zub::CAlgorithmUtil::toHex(cipher.substr(at, kPiece)).size();
    }
    return EnvelopeLength(hexLength);
}

// The body for the cipher text, or only its length when that is over the
// limit. Every figure is taken from what the cipher and the encoder gave,
// whatever their padding or letter case: two digits a byte only chooses
// which way it is measured.
bool SealCipher(std::string cipher, size_t bodyLimit, FileReportBody& body)
{
    if (EnvelopeLength(2 * cipher.size()) > bodyLimit) {
        const size_t length = MeasuredHexEnvelopeLength(cipher);
        if (length > bodyLimit) {
            body.text.clear();
            body.size = length;
            return true;
        }
    }
    std::string envelope;
    if (!BuildHexEnvelope(std::move(cipher), envelope)) {
        return false;
    }
    body.size = envelope.size();
    body.text.swap(envelope);
    return true;
}

// The report of data; owned, when given, holds data and is released once
// compressed, so that a caller who handed its buffer over gets its memory
// back before the encoded copies exist.
bool Pack(const std::string& data, std::string* owned, const std::string& name,
          const std::string& payloadKey, size_t bodyLimit, FileReportBody& body)
{
    JsonRecord record;
    AddHeadMembers(record, name);

    std::string compressed = zub::CZipUtil::zlibCompress(data);
    body.contentLost = compressed.empty() && !data.empty();
    if (owned != nullptr) {
        Release(*owned);
    }
    std::string encoded = zub::CAlgorithmUtil::toBase64(compressed);
    Release(compressed);

    std::string plain;
    if (!SerializeRecord(record, std::move(encoded), plain)) {
        return false;
    }
    std::string cipher;
    if (!EncryptWithKey(payloadKey, plain, cipher)) {
        return false;
    }
    Release(plain);
    return SealCipher(std::move(cipher), bodyLimit, body);
}

}  // namespace

bool BuildFileReportBuffer(std::string data, const std::string& name, const std::string& payloadKey,
                           size_t bodyLimit, FileReportBody& body)
{
    try {
        return Pack(data, &data, name, payloadKey, bodyLimit, body);
    } catch (...) {
        return false;
    }
}

std::string CReportError::GetSendBuffer(const std::string& data, const std::string& name)
{
    try {
        // Packed from the caller's data itself: no copy of the largest input.
        FileReportBody body;
        if (!Pack(data, nullptr, name, LoadReportSettings().payloadKey,
                  std::numeric_limits<size_t>::max(), body)) {
            return {};
        }
        return std::move(body.text);
    } catch (...) {
        return {};
    }
}

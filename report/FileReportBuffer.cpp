#include "FileReportBuffer.h"

#include "HostIdentity.h"
#include "JsonRecord.h"
#include "PostEnvelope.h"
#include "ReportError.h"
#include "zubUtil/AlgorithmUtil.h"
#include "zubUtil/ZipUtil.h"

namespace {

constexpr const char* kEnvelopeHead = "{\"version\":1,\"data\":\"";
constexpr const char* kEnvelopeTail = "\"}";

// Frees the buffer now rather than at the end of the scope.
void Release(std::string& text)
{
    std::string().swap(text);
}

bool IsHexText(const std::string& text)
{
    for (const char c : text) {
        const bool digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) {
            return false;
        }
    }
    return true;
}

// The serialised file-report record. The record lives only in this scope, so
// its copy of the Base64 text is gone once the serialised text exists.
bool SerializeFileRecord(std::string data, const std::string& name, std::string& plain)
{
    const std::string identityIp = ReadIdentityIp();

    JsonRecord record;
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

    std::string compressed = zub::CZipUtil::zlibCompress(data);
    Release(data);
    // A compressor may hand back its whole worst-case buffer; only the stream
    // is worth keeping through the later stages.
    compressed.shrink_to_fit();
    std::string base64 = zub::CAlgorithmUtil::toBase64(compressed);
    Release(compressed);
    record.AddString("logdata", base64);
    Release(base64);

    return record.SerializeTo(plain);
}

// The envelope around hex. A hex text needs no escaping, so the envelope is
// put together directly instead of through a second JSON document, which
// would hold two more copies of the largest text of the report.
bool WrapInEnvelope(std::string hex, std::string& envelope)
{
    if (!IsHexText(hex)) {
        return BuildPostEnvelope(hex, envelope);
    }
    std::string text;
    text.reserve(std::char_traits<char>::length(kEnvelopeHead) + hex.size() +
                 std::char_traits<char>::length(kEnvelopeTail));
    text += kEnvelopeHead;
    text += hex;
    Release(hex);
    text += kEnvelopeTail;
    envelope.swap(text);
    return true;
}

}  // namespace

std::string BuildFileReportBuffer(std::string data, const std::string& name)
{
    try {
        std::string plain;
        if (!SerializeFileRecord(std::move(data), name, plain)) {
            return {};
        }
        std::string hex;
        if (!CReportError::EncryptPostBuffer(plain, hex)) {
            return {};
        }
        Release(plain);
        std::string envelope;
        if (!WrapInEnvelope(std::move(hex), envelope)) {
            return {};
        }
        return envelope;
    } catch (...) {
        return {};
    }
}

std::string CReportError::GetSendBuffer(const std::string& data, const std::string& name)
{
    try {
        return BuildFileReportBuffer(data, name);
    } catch (...) {
        return {};
    }
}

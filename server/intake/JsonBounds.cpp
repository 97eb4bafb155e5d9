#include "JsonBounds.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace intake {
namespace {

// A value in the document (GenericValue) and a member (name and value).
constexpr size_t kValueCost = 16;
constexpr size_t kMemberCost = 32;

class Measure : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Measure> {
public:
    Measure(unsigned maxDepth, size_t maxMemory) : m_maxDepth(maxDepth), m_maxMemory(maxMemory) {}

    bool Default() { return Add(kValueCost); }
    bool String(const char*, rapidjson::SizeType length, bool)
    {
        return Add(kValueCost + length + 1);
    }
    bool Key(const char*, rapidjson::SizeType length, bool)
    {
        return Add(kMemberCost + length + 1);
    }
    bool StartObject() { return Open(); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    JsonVerdict verdict = JsonVerdict::kFits;

private:
    bool Add(size_t cost)
    {
        m_memory += cost;
        if (m_memory > m_maxMemory) {
            verdict = JsonVerdict::kTooLarge;
            return false;
        }
        return true;
    }
    bool Open()
    {
        if (++m_depth > m_maxDepth) {
            verdict = JsonVerdict::kTooDeep;
            return false;
        }
        return Add(kValueCost);
    }
    bool Close()
    {
        --m_depth;
        return true;
    }

    const unsigned m_maxDepth;
    const size_t m_maxMemory;
    unsigned m_depth = 0;
    size_t m_memory = 0;
};

}  // namespace

JsonVerdict MeasureJson(std::string_view text, unsigned maxDepth, size_t maxMemory,
                        std::string& message)
{
    Measure measure(maxDepth, maxMemory);
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(in, measure);
    if (measure.verdict == JsonVerdict::kTooDeep) {
        message = "nests deeper than " + std::to_string(maxDepth) + " levels";
        return measure.verdict;
    }
    if (measure.verdict == JsonVerdict::kTooLarge) {
        message = "would take more than " + std::to_string(maxMemory) + " bytes of memory";
        return measure.verdict;
    }
    if (result.IsError()) {
        message = std::string(rapidjson::GetParseError_En(result.Code())) + " (offset " +
                  std::to_string(result.Offset()) + ")";
        return JsonVerdict::kNotJson;
    }
    return JsonVerdict::kFits;
}

}  // namespace intake

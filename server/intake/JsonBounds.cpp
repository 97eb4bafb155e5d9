#include "JsonBounds.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace intake {
namespace {

// A value in the document (GenericValue) and a member (name and value).
constexpr size_t kValueCost = 16;
// Charged at the key for the pair, and the value is charged again on its own: {"a":1} costs 16 for
// the object, 32 + 1 + 1 for the key and 16 for the number, 66 in all.
constexpr size_t kMemberCost = 32;

class Measure : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Measure> {
public:
    Measure(unsigned maxDepth, size_t maxMemory) : m_maxDepth(maxDepth), m_maxMemory(maxMemory) {}

    // The base class sends null, booleans and numbers here.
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
        // With a limit of 16 the sixteenth nested bracket still passes and the seventeenth stops
        // the parse.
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

// The document built as the text is read, each event measured first: the
// bounds stop the reading before the document outgrows them.
class BoundedBuilder {
public:
    BoundedBuilder(Measure& measure, rapidjson::Document& document)
        : m_measure(measure), m_document(document)
    {
    }

    bool Null() { return m_measure.Default() && m_document.Null(); }
    bool Bool(bool value) { return m_measure.Default() && m_document.Bool(value); }
    bool Int(int value) { return m_measure.Default() && m_document.Int(value); }
    bool Uint(unsigned value) { return m_measure.Default() && m_document.Uint(value); }
    bool Int64(int64_t value) { return m_measure.Default() && m_document.Int64(value); }
    bool Uint64(uint64_t value) { return m_measure.Default() && m_document.Uint64(value); }
    bool Double(double value) { return m_measure.Default() && m_document.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_measure.Default() && m_document.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_measure.String(text, length, copy) && m_document.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_measure.Key(text, length, copy) && m_document.Key(text, length, copy);
    }
    bool StartObject() { return m_measure.StartObject() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType count)
    {
        return m_measure.EndObject(count) && m_document.EndObject(count);
    }
    bool StartArray() { return m_measure.StartArray() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType count)
    {
        return m_measure.EndArray(count) && m_document.EndArray(count);
    }

private:
    Measure& m_measure;
    rapidjson::Document& m_document;
};

JsonVerdict Verdict(const Measure& measure, const rapidjson::ParseResult& result, unsigned maxDepth,
                    size_t maxMemory, std::string& message)
{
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

}  // namespace

JsonVerdict MeasureJson(std::string_view text, unsigned maxDepth, size_t maxMemory,
                        std::string& message)
{
    Measure measure(maxDepth, maxMemory);
    rapidjson::MemoryStream memory(text.data(), text.size());
    // The bytes as they are: a stream that skips a byte-order mark would
    // read another text than the in-place parse does.
    rapidjson::MemoryStream& in = memory;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(in, measure);
    return Verdict(measure, result, maxDepth, maxMemory, message);
}

JsonVerdict ParseJsonInPlace(char* text, unsigned maxDepth, size_t maxMemory,
                             rapidjson::Document& document, std::string& message)
{
    Measure measure(maxDepth, maxMemory);
    rapidjson::ParseResult result;
    const auto generate = [&](rapidjson::Document& handler) {
        BoundedBuilder builder(measure, handler);
        rapidjson::InsituStringStream in(text);
        rapidjson::Reader reader;
        result =
            reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(in, builder);
        return !result.IsError();
    };
    document.Populate(generate);
    const JsonVerdict verdict = Verdict(measure, result, maxDepth, maxMemory, message);
    if (verdict != JsonVerdict::kFits) {
        document.SetNull();
    }
    return verdict;
}

}  // namespace intake

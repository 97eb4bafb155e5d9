/*
 * Runs one text through the stages of event grouping: normalising, reading frames, making keys
 * from the top frames, and fingerprinting a whole event. Each stage is checked for bounded output
 * and for the form its result must have. No input is skipped, so empty and binary texts must
 * satisfy the same properties.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Event.h"
#include "FrameParser.h"
#include "FuzzCheck.h"
#include "GroupEvent.h"
#include "TextNormaliser.h"

namespace {

bool HasDigitOrControl(std::string_view text)
{
    for (const char c : text) {
        // Through a signed char, bytes from 0x80 up would be negative and count as control bytes,
        // which would fail ordinary UTF-8 text.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// True for an empty text, so the caller checks the length as well.
bool IsLowerHex(std::string_view text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Input: any text, taken as an error or crash text, a backtrace and a core
// dump's analysis at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string normalised = grouping::NormaliseText(text);
    // The growth limit is measured against at most kMaxKeyText bytes of input, so a longer text
    // earns no longer result.
    const size_t keyed = size < grouping::kMaxKeyText ? size : grouping::kMaxKeyText;
    FuzzCheck(normalised.size() <= 3 * keyed, "a normalised text is at most three times longer");
    FuzzCheck(!HasDigitOrControl(normalised), "a normalised text holds no digit or control byte");
    // Normalising may lengthen a text. One that has grown past kMaxKeyText is left out, since the
    // stability property is claimed only for texts within that limit.
    if (normalised.size() <= grouping::kMaxKeyText) {
        FuzzCheck(grouping::NormaliseText(normalised) == normalised,
                  "normalising a normalised text changes nothing");
    }

    const std::vector<grouping::Frame> frames = grouping::ParseFrames(text);
    FuzzCheck(frames.size() <= grouping::kMaxFrames, "the frames read are bounded");
    for (const grouping::Frame& frame : frames) {
        FuzzCheck(frame.function.size() <= grouping::kMaxLineBytes &&
                      frame.module.size() <= grouping::kMaxLineBytes &&
                      frame.file.size() <= grouping::kMaxLineBytes,
                  "a frame's parts come from one bounded line");
        FuzzCheck(frame.function.find('\n') == std::string::npos &&
                      frame.module.find('\n') == std::string::npos,
                  "a frame's parts hold no line break");
    }
    // Fewer keys than kTopFrames are fine, none at all included; those given must be usable.
    const std::vector<std::string> keys = grouping::TopFrameKeys(frames, grouping::kTopFrames);
    FuzzCheck(keys.size() <= grouping::kTopFrames, "at most the top frames are keys");
    for (const std::string& key : keys) {
        FuzzCheck(!key.empty() && key.size() <= 256 && key.find('\n') == std::string::npos,
                  "a frame key is one short line");
    }

    // Only the kind, the application and the analysis are set; the other members keep their
    // defaults, so the fingerprint must not depend on their being filled.
    model::Event dump;
    dump.kind = model::EventKind::kCoreDump;
    dump.app = "agent";
    dump.analysis = text;
    grouping::GroupEvent(dump);
    // The length test catches a missing fingerprint, which IsLowerHex alone would pass.
    FuzzCheck(dump.fingerprint.size() == 64 && IsLowerHex(dump.fingerprint),
              "every analysis gives a fingerprint");
    FuzzCheck(dump.title.size() <= 200, "a title stays bounded");
    return 0;
}

/*
 * Decides whether a fresh read of a stored core dump replaces the analysis kept with its event.
 * RereadCore checks the event, runs the sandboxed reader and scores both analyses with QualityOf.
 * When Better prefers the new one and the reserve callback, if set, agrees, it regroups a copy of
 * the event and writes that to the store. The returns before that write leave the stored event as
 * it was.
 */
#include "CoreReread.h"

#include <rapidjson/document.h>

namespace analysis {

namespace {

bool IsSha256(const std::string& text)
{
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Accepts only an object with a "threads" array, so callers may index that member without testing
// for it first.
bool Parse(const std::string& json, rapidjson::Document& document)
{
    if (json.empty()) {
        return false;
    }
    document.Parse(json.c_str(), json.size());
    return !document.HasParseError() && document.IsObject() && document.HasMember("threads") &&
           document["threads"].IsArray();
}

}  // namespace

ReadQuality QualityOf(const std::string& analysisJson)
{
    ReadQuality quality;
    rapidjson::Document document;
    if (!Parse(analysisJson, document)) {
        return quality;
    }
    quality.ok = true;
    for (const auto& thread : document["threads"].GetArray()) {
        // A malformed thread adds nothing to the counts; the rest of the read is still scored.
        if (!thread.IsObject() || !thread.HasMember("frames") || !thread["frames"].IsArray()) {
            continue;
        }
        for (const auto& frame : thread["frames"].GetArray()) {
            if (!frame.IsObject()) {
                continue;
            }
            quality.named += frame.HasMember("function") ? 1 : 0;
            quality.withLines += frame.HasMember("line") ? 1 : 0;
            quality.withContext += frame.HasMember("context") ? 1 : 0;
        }
    }
    quality.missingDebug = static_cast<int>(MissingDebug(analysisJson).size());
    return quality;
}

bool Better(const ReadQuality& fresh, const ReadQuality& last)
{
    if (!fresh.ok) {
        return false;
    }
    if (!last.ok) {
        return true;
    }
    // The counts are compared in order: 12 named frames with 3 lines beat 10 named with 9. A later
    // count matters only on a tie.
    if (fresh.named != last.named) {
        return fresh.named > last.named;
    }
    if (fresh.withLines != last.withLines) {
        return fresh.withLines > last.withLines;
    }
    return fresh.withContext > last.withContext;
}

std::vector<std::string> MissingDebug(const std::string& analysisJson)
{
    std::vector<std::string> ids;
    rapidjson::Document document;
    if (!Parse(analysisJson, document) || !document.HasMember("missing_debug") ||
        !document["missing_debug"].IsArray()) {
        return ids;
    }
    for (const auto& id : document["missing_debug"].GetArray()) {
        // IDs past the 64th are dropped, so missingDebug is at most 64.
        if (id.IsString() && ids.size() < 64) {
            ids.emplace_back(id.GetString(), id.GetStringLength());
        }
    }
    return ids;
}

RereadResult RereadCore(store::Store& store, const RereadSettings& settings,
                        const model::Event& event)
{
    RereadResult result;
    result.issueBefore = event.issueId;
    result.issueAfter = event.issueId;
    if (event.kind != model::EventKind::kCoreDump) {
        result.why = "not a core dump";
        return result;
    }
    // The digest becomes a blob path below, so anything but 64 lower-case hex digits stops here.
    if (!IsSha256(event.blobSha256)) {
        result.why = "the dump's content is not in the store";
        return result;
    }
    SandboxRequest request;
    request.program = settings.program;
    request.corePath = store.Blobs().PathOf(event.blobSha256);
    request.debugDirs = settings.debugDirs;
    request.sourceDirs = settings.sourceDirs;
    request.identity = settings.reader;
    request.cancel = settings.cancel;
    const SandboxResult read = RunStackSandboxed(request, settings.limits);
    if (!read.ok) {
        result.why = read.reason;
        return result;
    }
    // An event without a usable analysis scores ok = false, so a new read that parses wins over
    // it.
    if (!Better(QualityOf(read.json), QualityOf(event.analysis))) {
        result.outcome = RereadOutcome::kUnchanged;
        return result;
    }
    std::string why;
    // Only growth is reserved: 1500 bytes replacing 1000 ask for 500. The size test also keeps the
    // unsigned subtraction from wrapping.
    if (settings.reserve && read.json.size() > event.analysis.size() &&
        !settings.reserve(event, read.json.size() - event.analysis.size(), why)) {
        result.why = "the new read is not kept: " + why;
        return result;
    }
    // The caller's event is const, so regroup works on a copy.
    model::Event updated = event;
    updated.analysis = read.json;
    updated.analysisStatus = "done";
    if (settings.regroup) {
        settings.regroup(updated);
    }
    std::string error;
    if (!store.UpdateAnalysis(updated.id, updated.analysis, updated.analysisStatus,
                              updated.fingerprint, updated.title, error)) {
        result.why = "cannot store the new read: " + error;
        return result;
    }
    // The event is read back to learn its issue after the update. If that fails, issueAfter still
    // equals issueBefore, though the outcome is kBetter.
    model::Event stored;
    if (store.GetEvent(updated.id, stored, error)) {
        result.issueAfter = stored.issueId;
    }
    result.outcome = RereadOutcome::kBetter;
    return result;
}

}  // namespace analysis

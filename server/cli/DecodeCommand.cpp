/*
 * Turns one encoded report, from a file or standard input, into indented JSON with the payload key
 * of a settings file. The key is fetched before the input is read, and the decoded record then
 * feeds the printout, the kind line and, on request, the extraction of the file it carries. Stdout
 * carries the JSON alone; everything else goes to stderr, so the output can be piped.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "CommandTable.h"
#include "Commands.h"
#include "FileStore.h"
#include "RecordSchema.h"
#include "ReportDecoder.h"
#include "ReportLines.h"
#include "ServerSettings.h"

namespace cli {

namespace {

// Far above the largest request body the receiver takes.
constexpr size_t kMaxInputSize = 64u * 1024 * 1024;

struct DecodeOptions {
    std::string confPath;
    std::string inputPath = "-";
    // Empty means that nothing is extracted.
    std::string extractDir;
};

// The first word that is "-" or does not begin with "--" is the input; a second one is refused.
// haveInput is needed because a typed "-" looks the same as the default. An option without its
// value falls through to the error, and a repeated option takes the last value.
bool ParseOptions(const std::vector<std::string>& args, DecodeOptions& options)
{
    bool haveInput = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--conf" && hasValue) {
            options.confPath = args[++i];
        } else if (arg == "--extract" && hasValue) {
            options.extractDir = args[++i];
        } else if (!haveInput && (arg == "-" || arg.rfind("--", 0) != 0)) {
            options.inputPath = arg;
            haveInput = true;
        } else {
            std::fprintf(stderr, "vexil-report decode: unexpected argument \"%s\"\n", arg.c_str());
            return false;
        }
    }
    if (options.confPath.empty()) {
        PrintUsageLine("decode", stderr);
        return false;
    }
    return true;
}

// The final short read sets the stream's fail state but still delivers bytes, so gcount is
// appended before the state is tested. An input of 100000 bytes arrives as 65536 and then 34464.
// The limit is tested per block, so text can pass it by at most one block before the refusal.
bool ReadBounded(std::istream& in, std::string& text, std::string& error)
{
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxInputSize) {
            error = "the input is larger than " + std::to_string(kMaxInputSize) + " bytes";
            return false;
        }
    }
    if (in.bad()) {
        error = "the input cannot be read";
        return false;
    }
    return true;
}

bool ReadInput(const std::string& path, std::string& text, std::string& error)
{
    // A file really named "-" can be given as "./-".
    if (path == "-") {
        return ReadBounded(std::cin, text, error);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + ::strerror(errno);
        return false;
    }
    return ReadBounded(in, text, error);
}

int Extract(const rapidjson::Value& record, const std::string& directory)
{
    records::RecordType type = records::RecordType::kError;
    // type holds a meaningful value only after RecordTypeOf returns true, so that test stands
    // first.
    if (!records::RecordTypeOf(record, type) || type != records::RecordType::kFile) {
        std::fprintf(stderr, "vexil-report decode: --extract: the record is not a file report\n");
        return kExitFailed;
    }
    const intake::FileContent file = intake::ExtractFileContent(record, intake::kMaxInflatedSize);
    if (!file.ok()) {
        std::fprintf(stderr, "vexil-report decode: %s\n", file.message.c_str());
        return kExitFailed;
    }
    ingest::FileStore store;
    std::string error;
    std::string path;
    // Save runs only if Open succeeded, and fills in the path reported below.
    if (!store.Open(directory, error) || !store.Save(file.name, file.content, path, error)) {
        std::fprintf(stderr, "vexil-report decode: %s\n", error.c_str());
        return kExitFailed;
    }
    std::fprintf(stderr, "extracted %s (%zu bytes)\n", path.c_str(), file.content.size());
    return kExitOk;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args)
{
    DecodeOptions options;
    if (!ParseOptions(args, options)) {
        return kExitUsage;
    }
    codec::SecretText key;
    std::string error;
    {
        // The inner scope destroys settings as soon as the key has been handed over, before any
        // input is read.
        ServerSettings settings;
        if (!settings.Load(options.confPath, error)) {
            std::fprintf(stderr, "vexil-report decode: %s\n", error.c_str());
            return settings.FailureStatus();
        }
        if (!settings.TakePayloadKey(key, error)) {
            std::fprintf(stderr, "vexil-report decode: %s\n", error.c_str());
            return kExitFailed;
        }
    }
    std::string input;
    if (!ReadInput(options.inputPath, input, error)) {
        std::fprintf(stderr, "vexil-report decode: %s\n", error.c_str());
        return kExitFailed;
    }

    const intake::DecodedRecord decoded = intake::DecodeAny(input, key.view());
    if (!decoded.ok()) {
        std::fprintf(stderr, "vexil-report decode: %s\n", decoded.message.c_str());
        return kExitFailed;
    }
    const std::string text = intake::ToIndentedJson(decoded.record);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed before the kind line, so the JSON comes first where both streams share one terminal
    // or log.
    std::fflush(stdout);
    records::RecordType type = records::RecordType::kError;
    // A record of no known type is still a success: it is printed, and its kind is "unknown".
    const std::string kind = records::RecordTypeOf(decoded.record, type)
                                 ? std::string(ingest::JournalKindName(type))
                                 : "unknown";
    std::fprintf(stderr, "kind: %s\n", kind.c_str());

    // Extraction comes last, so a failure here changes the exit status but the JSON is already
    // out.
    if (!options.extractDir.empty()) {
        return Extract(decoded.record, options.extractDir);
    }
    return kExitOk;
}

}  // namespace cli

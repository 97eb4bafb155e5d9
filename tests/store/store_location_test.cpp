// How the commands that use the store name it: options first, then the
// settings file; durations and sizes as operators write them.
#include <gtest/gtest.h>

#include "StoreLocation.h"
#include "TempDir.h"

namespace {

// Each row parses the store's options out of the arguments, then resolves them against the
// settings file. The file sets both a store and blobs, so an empty blobs result beside it, as in
// the first row, shows that --out left the file's value aside.
TEST(StoreLocation, OptionsComeBeforeTheSettingsFile)
{
    TempDir dir;
    const std::string conf = dir.write(
        "receiver.conf", "payload_key = k3y-2026\nstore = postgresql://db/vexil\nblobs = /mnt/b\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string location;
        std::string blobs;
    } cases[] = {
        {"--out keeps its own blobs", {"--out", "/srv/s", "--conf", conf}, "/srv/s", ""},
        {"--store takes the file's blobs",
         {"--store", "/srv/t", "--conf", conf},
         "/srv/t",
         "/mnt/b"},
        {"--store over --out", {"--out", "/srv/s", "--store", "/srv/t"}, "/srv/t", ""},
        {"the settings file", {"--conf", conf}, "postgresql://db/vexil", "/mnt/b"},
        {"--blobs over the file", {"--conf", conf, "--blobs", "/x"}, "postgresql://db/vexil", "/x"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // --since belongs to the command, not to the store. It must come through in its place and
        // order, while the store's own options and their values are taken out of args.
        args.push_back("--since");
        args.push_back("7d");
        cli::StoreLocation location;
        std::string error;
        ASSERT_TRUE(cli::TakeStoreArguments(args, location, error)) << c.what << ": " << error;
        EXPECT_EQ(args, (std::vector<std::string>{"--since", "7d"})) << c.what;
        store::StoreOptions options;
        ASSERT_TRUE(cli::ResolveStore(location, options, error)) << c.what << ": " << error;
        EXPECT_EQ(options.location, c.location) << c.what;
        EXPECT_EQ(options.blobDirectory, c.blobs) << c.what;
    }

    // An option at the end without its value is an error, not an empty path.
    std::vector<std::string> args = {"--out"};
    cli::StoreLocation location;
    std::string error;
    EXPECT_FALSE(cli::TakeStoreArguments(args, location, error));
    store::StoreOptions options;
    // With neither options nor a settings file there is no default store; the error has to name an
    // option that would help.
    EXPECT_FALSE(cli::ResolveStore(cli::StoreLocation(), options, error));
    EXPECT_NE(error.find("--out"), std::string::npos) << error;
    // A settings file that was named but cannot be read fails too. The location starts afresh so
    // that only conf is set.
    location = cli::StoreLocation();
    location.conf = dir.file("missing.conf");
    EXPECT_FALSE(cli::ResolveStore(location, options, error));
}

TEST(StoreLocation, DurationsAndSizes)
{
    // A number without a unit counts as days: "30" gives 30 * 86400000 = 2592000000 ms, which no
    // longer fits 32 bits. The last row would be about 8.6e24 ms, past int64_t, and must be
    // refused rather than wrap.
    const struct {
        const char* text;
        bool ok;
        int64_t ms;
    } durations[] = {
        {"7d", true, 7 * 86400000LL},
        {"12h", true, 12 * 3600000LL},
        {"45m", true, 2700000},
        {"90s", true, 90000},
        {"30", true, 30 * 86400000LL},
        {"", false, 0},
        {"d", false, 0},
        {"7w", false, 0},
        {"-1d", false, 0},
        {"7dd", false, 0},
        {"99999999999999999d", false, 0},
    };
    for (const auto& c : durations) {
        int64_t ms = -1;
        EXPECT_EQ(cli::ParseDuration(c.text, ms), c.ok) << c.text;
        // After a refusal only the return value counts; what is left in ms is not part of the
        // contract checked here.
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    // Units are powers of 1024 and upper case only: "512K" is 524288, and "10g" is refused. A bare
    // number is bytes, and "0" is a valid size, unlike the empty number in "G".
    const struct {
        const char* text;
        bool ok;
        int64_t bytes;
    } sizes[] = {
        {"1000000", true, 1000000}, {"512K", true, 512 << 10}, {"64M", true, 64 << 20},
        {"10G", true, 10LL << 30},  {"2T", true, 2LL << 40},   {"0", true, 0},
        {"10g", false, 0},          {"1.5G", false, 0},        {"G", false, 0},
        {"99999999999T", false, 0},
    };
    for (const auto& c : sizes) {
        int64_t bytes = -1;
        EXPECT_EQ(cli::ParseBytes(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

}  // namespace

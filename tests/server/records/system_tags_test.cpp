#include <gtest/gtest.h>

#include <string>

#include "SystemTags.h"

namespace {

using records::Tags;

TEST(SystemTags, TheLibrarysSystemInformationAsTags)
{
    const struct {
        const char* text;
        Tags tags;
    } cases[] = {
        {"Linux 6.1.0-18-amd64 x86_64; Debian GNU/Linux 12 (bookworm); 4 CPUs; 15.6 GiB memory",
         {{"os", "Linux"},
          {"kernel", "6.1.0-18-amd64"},
          {"arch", "x86_64"},
          {"distribution", "Debian GNU/Linux 12 (bookworm)"},
          {"cpus", "4"},
          {"memory", "15.6 GiB"}}},
        {"Linux 5.15.0 aarch64; 1 CPU",
         {{"os", "Linux"}, {"kernel", "5.15.0"}, {"arch", "aarch64"}, {"cpus", "1"}}},
        {"Linux 6.1.0", {{"os", "Linux"}, {"kernel", "6.1.0"}}},
        // No count before CPUs, an empty part: left out.
        {"Linux 6.1.0 x86_64; many CPUs; ; 2 GiB memory",
         {{"os", "Linux"}, {"kernel", "6.1.0"}, {"arch", "x86_64"}, {"memory", "2 GiB"}}},
        {"", {}},
        {"FreeBSD 14.0 amd64", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(records::SystemTags(c.text), c.tags) << c.text;
    }
    // A long value is cut, and not inside a character.
    const std::string distribution = std::string(99, 'a') + "\xc3\xa9" + "b";
    const Tags cut = records::SystemTags("Linux 6.1 x86_64; " + distribution);
    ASSERT_EQ(cut.size(), 4u);
    EXPECT_EQ(cut[3].second, std::string(99, 'a'));
}

TEST(SystemTags, FromACrashOrKillSelfRecord)
{
    model::Event crash;
    crash.kind = model::EventKind::kCrash;
    crash.record = R"({"type":"clientcrash","crash_info":"boom at Linux 6.1.0 x86_64; 8 CPUs"})";
    EXPECT_EQ(records::EventSystemTags(crash),
              (Tags{{"os", "Linux"}, {"kernel", "6.1.0"}, {"arch", "x86_64"}, {"cpus", "8"}}));
    model::Event kill = crash;
    kill.kind = model::EventKind::kKillSelf;
    kill.record = R"({"type":"killself","kill_info":" Linux 6.1.0 riscv64"})";
    EXPECT_EQ(records::EventSystemTags(kill),
              (Tags{{"os", "Linux"}, {"kernel", "6.1.0"}, {"arch", "riscv64"}}));
    // Another kind's text, a description without it, a record that is not JSON.
    model::Event error = crash;
    error.kind = model::EventKind::kError;
    EXPECT_TRUE(records::EventSystemTags(error).empty());
    crash.record = R"({"type":"clientcrash","crash_info":"boom"})";
    EXPECT_TRUE(records::EventSystemTags(crash).empty());
    crash.record = "not json";
    EXPECT_TRUE(records::EventSystemTags(crash).empty());
    crash.record = R"({"crash_info":7})";
    EXPECT_TRUE(records::EventSystemTags(crash).empty());
}

}  // namespace

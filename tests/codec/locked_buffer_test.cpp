// The memory that holds the payload key: what a core dump, a forked child
// and the next owner of the memory see of it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "LockedBuffer.h"

namespace {

// The VmFlags of the mapping of this process that holds address.
std::string FlagsOfMappingAt(const void* address)
{
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (!first.empty() && first.back() == ':') {
            if (inside && first == "VmFlags:") {
                return line.substr(first.size());
            }
            continue;
        }
        const size_t dash = first.find('-');
        inside = dash != std::string::npos &&
                 std::stoull(first.substr(0, dash), nullptr, 16) <= at &&
                 at < std::stoull(first.substr(dash + 1), nullptr, 16);
    }
    return {};
}

// AddressSanitizer's runtime turns mlock into a call that does nothing and
// says it succeeded: there the lock cannot be seen in the mapping.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockIsIntercepted = true;
#else
constexpr bool kMlockIsIntercepted = false;
#endif

bool HasFlag(const std::string& flags, const std::string& flag)
{
    std::istringstream words(flags);
    std::string word;
    while (words >> word) {
        if (word == flag) {
            return true;
        }
    }
    return false;
}

TEST(LockedBuffer, IsLeftOutOfCoreDumpsAndLockedWhereAllowed)
{
    codec::LockedBuffer buffer(40);
    ASSERT_FALSE(buffer.empty());
    EXPECT_EQ(buffer.size(), 40u);
    const std::string flags = FlagsOfMappingAt(buffer.data());
    ASSERT_FALSE(flags.empty()) << "no mapping holds the buffer";
    EXPECT_TRUE(HasFlag(flags, "dd")) << flags;
    // Locked exactly when mlock said so.
    if (!kMlockIsIntercepted) {
        EXPECT_EQ(HasFlag(flags, "lo"), buffer.locked()) << flags;
    }
    if (::geteuid() == 0) {
        EXPECT_TRUE(buffer.locked());
    }
}

TEST(LockedBuffer, AForkedChildFindsItZeroed)
{
    codec::SecretText secret;
    ASSERT_TRUE(secret.Assign("Fk9#child"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string_view seen = secret.view();
        bool zeroed = true;
        for (const char c : seen) {
            zeroed = zeroed && c == '\0';
        }
        ::_exit(zeroed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw the secret";
    EXPECT_EQ(secret.view(), "Fk9#child") << "the parent keeps it";
}

TEST(SecretText, HoldsOneTextAndWipesItWhereItStood)
{
    codec::SecretText secret;
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.view(), "");
    ASSERT_TRUE(secret.Assign("K3y!pa55"));
    EXPECT_EQ(secret.view(), "K3y!pa55");
    const char* where = secret.view().data();

    // A shorter text reuses the memory, with nothing of the longer one left.
    ASSERT_TRUE(secret.Assign("abc"));
    EXPECT_EQ(secret.view(), "abc");
    EXPECT_EQ(secret.view().data(), where);
    EXPECT_EQ(std::string(where + 3, 5), std::string(5, '\0'));

    secret.Clear();
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(std::string(where, 8), std::string(8, '\0'));

    // A longer one than the memory holds gets memory of its own.
    const std::string longer(5000, 'x');
    ASSERT_TRUE(secret.Assign(longer));
    EXPECT_EQ(secret.view(), longer);
}

TEST(LockedBuffer, MovesWithoutCopying)
{
    codec::LockedBuffer first(16);
    ASSERT_FALSE(first.empty());
    unsigned char* memory = first.data();
    memory[0] = 'k';
    codec::LockedBuffer second(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.data(), memory);
    EXPECT_EQ(second.data()[0], 'k');
    codec::LockedBuffer third;
    third = std::move(second);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(third.data(), memory);
    EXPECT_EQ(third.size(), 16u);
}

}  // namespace

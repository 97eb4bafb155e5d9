// What a running `vexil-report serve` holds of its payload key, read from its
// memory (/proc/PID/mem, as a root debugger or gcore would): the key's text
// and the key derived from it, each once, both in pages left out of core
// dumps, and nowhere else (stacks, heap arenas, the settings file's text).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverProcess.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "Qm7$wX2p";

// The AES key the cipher derives from the text (docs/wire-format.md).
std::string DerivedKey(const std::string& text)
{
    unsigned char key[32];
    const char salt[] = "vexil-report-v1";
    if (PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(salt), sizeof salt - 1, 100000,
                          EVP_sha256(), sizeof key, key) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

struct Mapping {
    unsigned long start = 0;
    unsigned long end = 0;
    std::string name;
    bool dontDump = false;  // VM_DONTDUMP: no core dump holds it
};

// The readable mappings of pid, each with whether core dumps leave it out.
std::vector<Mapping> ReadableMappings(pid_t pid)
{
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    bool readable = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // "Name: value" lines describe the mapping above them.
        if (!first.empty() && first.back() == ':') {
            if (first == "VmFlags:" && readable) {
                std::string flag;
                while (fields >> flag) {
                    mappings.back().dontDump = mappings.back().dontDump || flag == "dd";
                }
            }
            continue;
        }
        std::string perms, offset, device, inode, name;
        fields >> perms >> offset >> device >> inode >> name;
        Mapping mapping;
        const size_t dash = first.find('-');
        readable = dash != std::string::npos && !perms.empty() && perms[0] == 'r';
        if (!readable) {
            continue;
        }
        mapping.start = std::stoul(first.substr(0, dash), nullptr, 16);
        mapping.end = std::stoul(first.substr(dash + 1), nullptr, 16);
        mapping.name = name;
        mappings.push_back(mapping);
    }
    return mappings;
}

size_t Occurrences(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

struct Copies {
    size_t text = 0;
    size_t derived = 0;
    size_t textDumped = 0;  // of them, in what a core dump would hold
    size_t derivedDumped = 0;
    size_t bytesRead = 0;
    std::vector<std::string> where;
};

Copies CountCopies(pid_t pid, const std::string& text, const std::string& derived)
{
    Copies copies;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (fd < 0) {
        return copies;
    }
    for (const Mapping& mapping : ReadableMappings(pid)) {
        if (mapping.name == "[vvar]" || mapping.name == "[vsyscall]") {
            continue;
        }
        std::string bytes(mapping.end - mapping.start, '\0');
        const ssize_t got = ::pread(fd, &bytes[0], bytes.size(), static_cast<off_t>(mapping.start));
        if (got <= 0) {
            continue;
        }
        bytes.resize(static_cast<size_t>(got));
        copies.bytesRead += bytes.size();
        const size_t texts = Occurrences(bytes, text);
        const size_t keys = Occurrences(bytes, derived);
        copies.text += texts;
        copies.derived += keys;
        if (!mapping.dontDump) {
            copies.textDumped += texts;
            copies.derivedDumped += keys;
        }
        if (texts + keys > 0) {
            std::ostringstream at;
            at << std::hex << mapping.start << "-" << mapping.end << " " << mapping.name
               << (mapping.dontDump ? " (dd)" : "") << std::dec << ": text " << texts
               << ", derived " << keys;
            copies.where.push_back(at.str());
        }
    }
    ::close(fd);
    return copies;
}

std::string Where(const Copies& copies)
{
    std::string text;
    for (const std::string& line : copies.where) {
        text += line + "\n";
    }
    return text;
}

std::string Envelope(const std::string& key, const std::string& record)
{
    std::string cipher;
    if (!zub::CAlgorithmUtil::xxAesEncrypt(key, record, cipher)) {
        return {};
    }
    return "{\"version\":1,\"data\":\"" + zub::CAlgorithmUtil::toHex(cipher) + "\"}";
}

// AddressSanitizer maps terabytes of shadow memory, which this reading would
// walk, and keeps freed blocks in its quarantine unwiped by design.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(ReceiverKeyMemory, OneLockedCopyOfTheTextAndOfTheDerivedKey)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << "the sanitizer's shadow memory and quarantine are no server's memory";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "serve makes itself undumpable: only root may read its memory";
    }
    const std::string derived = DerivedKey(kKey);
    ASSERT_EQ(derived.size(), 32u);

    TempDir work;
    ReceiverProcess receiver(work.path(), kKey);
    ASSERT_TRUE(receiver.Start());
    // Every worker decrypts a few: the derived key is in use on each thread.
    const std::string record =
        "{\"type\":\"err_log\",\"vm_id\":\"\",\"app_name\":\"memory-test\",\"identity_ip\":"
        "\"192.0.2.5\",\"error_no\":3,\"app_version\":\"1.0.0\",\"logdata\":\"in memory\","
        "\"uuid\":\"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\"}";
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(receiver.Post(Envelope(kKey, record)), 200) << receiver.Output();
    }
    // A wrong key is refused after the same derivation.
    EXPECT_EQ(receiver.Post(Envelope("other-k1", record)), 403);

    const Copies copies = CountCopies(receiver.pid(), kKey, derived);
    ASSERT_GT(copies.bytesRead, 1u << 20) << "the receiver's memory could not be read";
    EXPECT_EQ(copies.text, 1u) << Where(copies);
    EXPECT_EQ(copies.derived, 1u) << Where(copies);
    EXPECT_EQ(copies.textDumped, 0u) << Where(copies);
    EXPECT_EQ(copies.derivedDumped, 0u) << Where(copies);

    EXPECT_EQ(receiver.Stop(), 0);
}

}  // namespace

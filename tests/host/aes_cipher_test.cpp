/*
 * Drives the string encryption of CAlgorithmUtil through round trips, a cross-check with Python,
 * refused keys, altered or shortened cipher text, the cost of key derivation, and nonces across
 * threads and a fork. Most tests get their cipher text from Encrypt and take it apart by offset:
 * byte 0 is the version, bytes 1 to 12 are the nonce, then comes the body, and the last 16 bytes
 * are the tag. Where a call must be refused, the output string is usually filled with a marker
 * word first, so the test also proves that a failure writes nothing. Derived keys outlive a single
 * call, so tests that use the same key are not independent in timing.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "zubUtil/AlgorithmUtil.h"

using zub::CAlgorithmUtil;

namespace {

// Eight characters within 0x20 to 0x7E, as the cipher demands; with any other length Encrypt would
// fail in each test that uses this key.
const std::string kKey = "k3y!Fv9~";
// Version byte, nonce and tag: 29 bytes on top of the plain text, so an empty text encrypts to
// exactly 29.
constexpr size_t kOverhead = 1 + 12 + 16;

// Every byte value, in an order that is not a simple ramp.
std::string Sample(size_t size)
{
    std::string text(size, '\0');
    // The size is mixed into the seed, so one size gives the same bytes on every run, while
    // samples of different sizes do not simply share a prefix.
    uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(size);
    for (char& c : text) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        c = static_cast<char>(state >> 24);
    }
    return text;
}

// Uses EXPECT, as ASSERT cannot be used in a function that returns a value. After a failure the
// test therefore goes on with whatever the string holds, and callers that index into it should
// check its size first.
std::string Encrypt(const std::string& key, const std::string& plain)
{
    std::string cipher;
    EXPECT_TRUE(CAlgorithmUtil::xxAesEncrypt(key, plain, cipher));
    return cipher;
}

// Only the difference between two readings on the same thread has a meaning; work handed to
// another thread would not be counted.
double ThreadCpuSeconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The parameter is the length of the plain text in bytes.
class CipherRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(CipherRoundTrip, DecryptGivesThePlainTextBack)
{
    const std::string plain = Sample(GetParam());
    const std::string cipher = Encrypt(kKey, plain);
    // The body is as long as the plain text, with no padding: 17 bytes become 46. The ASSERT also
    // stops the test before an empty string is indexed below.
    ASSERT_EQ(cipher.size(), plain.size() + kOverhead);
    EXPECT_EQ(static_cast<unsigned char>(cipher[0]), 0x01);
    std::string decrypted;
    ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher, decrypted));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // they can be 100 MiB each.
    EXPECT_TRUE(decrypted == plain);
}

// 100 MiB and a little: several update chunks.
INSTANTIATE_TEST_SUITE_P(Sizes, CipherRoundTrip,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17},
                                           size_t{65536}, size_t{100} * 1024 * 1024 + 3),
                         [](const ::testing::TestParamInfo<size_t>& test) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique within the suite; 17 gives "17Bytes".
                             return std::to_string(test.param) + "Bytes";
                         });

// The layout is checked by a second implementation: Python's hashlib and
// cryptography decrypt what this one wrote, and this one decrypts what Python
// wrote.
constexpr char kPythonCheck[] = R"PY(
import hashlib, os, pathlib, sys
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.exit(3)
d = pathlib.Path(sys.argv[1])
key = hashlib.pbkdf2_hmac('sha256', (d / 'key').read_bytes(), (d / 'salt').read_bytes(),
                          int((d / 'iterations').read_text()), 32)
for i in range(int((d / 'count').read_text())):
    plain = (d / f'plain.{i}').read_bytes()
    cipher = (d / f'cipher.{i}').read_bytes()
    if cipher[0] != 1 or len(cipher) != 1 + 12 + len(plain) + 16:
        print(f'case {i}: bad layout', file=sys.stderr)
        sys.exit(1)
    if AESGCM(key).decrypt(cipher[1:13], cipher[13:], None) != plain:
        print(f'case {i}: wrong plain text', file=sys.stderr)
        sys.exit(1)
nonce = os.urandom(12)
body = AESGCM(key).encrypt(nonce, (d / 'python.plain').read_bytes(), None)
(d / 'python.cipher').write_bytes(b'\x01' + nonce + body)
)PY";

// Both sides meet in the temporary directory. This side writes the key, the derivation parameters
// and numbered plain and cipher pairs; the script checks each pair and, only if all match, leaves
// python.cipher for the way back.
TEST(CipherLayout, MatchesAnIndependentImplementation)
{
    TempDir dir;
    dir.write("check.py", kPythonCheck);
    dir.write("key", kKey);
    // Salt and iteration count must equal those the cipher uses itself. If either side changes
    // alone, Python derives another key and its tag check fails.
    dir.write("salt", "vexil-report-v1");
    dir.write("iterations", "100000");
    // Nothing, less than one AES block, exactly one block, a length that is no multiple of 16, and
    // a large text.
    const std::vector<size_t> sizes = {0, 1, 16, 1000, 20 * 1024 * 1024 + 7};
    dir.write("count", std::to_string(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string plain = Sample(sizes[i]);
        dir.write("plain." + std::to_string(i), plain);
        dir.write("cipher." + std::to_string(i), Encrypt(kKey, plain));
    }
    // The bytes 0x01 and 0xFF make this invalid UTF-8, so a step that treated the data as text
    // would show up.
    const std::string pythonPlain = "{\"from\":\"python\",\"bytes\":\"\x01\xff\"}";
    dir.write("python.plain", pythonPlain);

    const int status =
        ChildProcess::Run("/usr/bin/python3", {"python3", dir.file("check.py"), dir.path()}, {},
                          std::chrono::seconds(60));
    // 3 is the script's own code for a failed import, and 127 is the usual code for a program that
    // cannot be started. An uncaught Python exception, such as a failed tag check, ends with 1 and
    // so is not mistaken for a missing module.
    if (status == 3 || status == 127) {
        GTEST_SKIP() << "/usr/bin/python3 with the cryptography module (Debian package "
                        "python3-cryptography) is needed for this check";
    }
    ASSERT_EQ(status, 0) << "Python rejected the cipher text";
    std::string decrypted;
    ASSERT_TRUE(
        CAlgorithmUtil::xxAesDecrypt(kKey, TempDir::read(dir.file("python.cipher")), decrypted));
    EXPECT_EQ(decrypted, pythonPlain);
}

TEST(Cipher, TwoEncryptionsOfOneTextDiffer)
{
    const std::string plain = "{\"same\":\"text\"}";
    const std::string first = Encrypt(kKey, plain);
    const std::string second = Encrypt(kKey, plain);
    ASSERT_EQ(first.size(), second.size());
    // Nonce and remainder are compared apart: comparing whole cipher texts would pass on a fresh
    // nonce alone, even if the body did not depend on it.
    EXPECT_NE(first.substr(1, 12), second.substr(1, 12)) << "nonce reused";
    EXPECT_NE(first.substr(13), second.substr(13));
}

TEST(Cipher, WrongKeyIsRejected)
{
    const std::string cipher = Encrypt(kKey, "secret record");
    // These are well-formed keys themselves, so the refusal has to come from the tag check and not
    // from the check of the key's form.
    for (const std::string& other :
         {std::string("k3y!Fv9}"), std::string("K3y!Fv9~"), std::string("        ")}) {
        std::string plain = "untouched";
        EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(other, cipher, plain)) << other;
        EXPECT_EQ(plain, "untouched");
    }
}

struct Flip {
    // Together with the mask this forms the test name, so the pair must be unique among the cases.
    const char* what;
    // Index from the start when not negative, else from the end.
    long index;
    // Must not be zero, or the cipher text would stay whole and decrypt.
    unsigned char mask;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Flip. The mask
// is widened to int because an unsigned char would be printed as a character.
void PrintTo(const Flip& flip, std::ostream* out)
{
    *out << flip.what << " ^ " << int{flip.mask};
}

class CipherTamper : public ::testing::TestWithParam<Flip> {};

TEST_P(CipherTamper, FlippedBitIsRejected)
{
    const Flip flip = GetParam();
    std::string cipher = Encrypt(kKey, "a record of some forty bytes in length!!");
    // The text has 40 bytes and the cipher text 69, so -17 becomes 52, the last byte of the body,
    // and -16 becomes 53, the first byte of the tag.
    const size_t index = flip.index >= 0 ? static_cast<size_t>(flip.index)
                                         : cipher.size() - static_cast<size_t>(-flip.index);
    cipher[index] = static_cast<char>(cipher[index] ^ flip.mask);
    std::string plain = "untouched";
    EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher, plain));
    EXPECT_EQ(plain, "untouched");
}

// The first and last byte of nonce, body and tag are hit, and the version byte twice, so that no
// region can go unchecked at its edges.
INSTANTIATE_TEST_SUITE_P(
    Positions, CipherTamper,
    ::testing::Values(Flip{"version", 0, 0x01}, Flip{"version", 0, 0x80},
                      Flip{"nonce first", 1, 0x01}, Flip{"nonce last", 12, 0x80},
                      Flip{"body first", 13, 0x01}, Flip{"body last", -17, 0x40},
                      Flip{"tag first", -16, 0x01}, Flip{"tag last", -1, 0x80}),
    [](const ::testing::TestParamInfo<Flip>& test) {
        std::string name = test.param.what;
        for (char& c : name) {
            c = c == ' ' ? '_' : c;
        }
        // The mask keeps the two version cases apart: "version_1" and "version_128".
        return name + "_" + std::to_string(test.param.mask);
    });

TEST(Cipher, ShortOrEmptyCipherTextIsRejected)
{
    const std::string valid = Encrypt(kKey, "");
    ASSERT_EQ(valid.size(), kOverhead);
    // Nothing, the version alone, version and nonce without a tag, and one byte short of the
    // smallest valid cipher text.
    for (size_t size : {size_t{0}, size_t{1}, size_t{13}, kOverhead - 1}) {
        std::string plain = "untouched";
        EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, valid.substr(0, size), plain)) << size;
        EXPECT_EQ(plain, "untouched");
    }
    // An empty plain text is a success, and only the return value tells it from a failure; the
    // marker must be replaced by the empty string.
    std::string plain = "untouched";
    EXPECT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, valid, plain));
    EXPECT_EQ(plain, "");
}

TEST(Cipher, KeyOtherThanEightPrintableCharactersIsRefused)
{
    const std::string cipher = Encrypt(kKey, "record");
    // Wrong lengths first, then eight characters with one outside the range. The literals are
    // split because the digits after the escape would otherwise be read as part of it, and the
    // last one passes its length because the string would end at the NUL.
    const std::string refused[] = {
        "",
        "1234567",
        "123456789",
        std::string("1234\x1F"
                    "678"),
        std::string("1234\x7F"
                    "678"),
        std::string("1234\x80"
                    "678"),
        std::string("1234\0"
                    "678",
                    8),
    };
    for (const std::string& key : refused) {
        std::string out = "untouched";
        EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt(key, "record", out))
            << CAlgorithmUtil::toHex(key);
        EXPECT_EQ(out, "untouched");
        EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(key, cipher, out)) << CAlgorithmUtil::toHex(key);
        EXPECT_EQ(out, "untouched");
    }
    // The ends of the range are allowed.
    for (const std::string& key : {std::string(8, '\x20'), std::string(8, '\x7E')}) {
        std::string out;
        EXPECT_TRUE(CAlgorithmUtil::xxAesEncrypt(key, "record", out));
        std::string plain;
        EXPECT_TRUE(CAlgorithmUtil::xxAesDecrypt(key, out, plain));
        EXPECT_EQ(plain, "record");
    }
}

// The key derivation costs 100000 HMAC rounds; only the first use of a key
// pays it. CPU time of this thread is measured, so a busy machine does not
// blur the comparison.
TEST(Cipher, KeyDerivationIsDoneOncePerKey)
{
    // No other test here may use this key: if it were already derived, the first call would be
    // cheap too and the comparison would fail.
    const std::string key = "Cache#01";
    const std::string plain = "short record";
    std::string cipher;
    const double start = ThreadCpuSeconds();
    ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(key, plain, cipher));
    const double first = ThreadCpuSeconds() - start;
    const double laterStart = ThreadCpuSeconds();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(key, plain, cipher));
    }
    const double later = ThreadCpuSeconds() - laterStart;
    // All 50 later calls together must cost less than the first one, which a derivation per call
    // could not meet.
    EXPECT_LT(later, first) << "first " << first << " s, next 50 " << later << " s";
}

// A cipher text too short to be complete gives an empty nonce, where substr on an empty string
// would throw.
std::string NonceOf(const std::string& cipher)
{
    return cipher.size() < kOverhead ? std::string() : cipher.substr(1, 12);
}

// Nonces come from blocks of randomness: many encryptions, over many blocks
// and from several threads, never share one, and none is left zeroed.
TEST(CipherNonces, ManyEncryptionsNeverShareANonce)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<std::string>> nonces(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&nonces, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string cipher;
                if (CAlgorithmUtil::xxAesEncrypt(kKey, "same text", cipher)) {
                    // Each thread appends only to its own inner vector and the outer one is never
                    // resized, so no lock is needed. A failed call is left out here and shows as a
                    // wrong count after the join.
                    nonces[static_cast<size_t>(t)].push_back(NonceOf(cipher));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (const auto& ofThread : nonces) {
        ASSERT_EQ(ofThread.size(), static_cast<size_t>(kEach));
        distinct.insert(ofThread.begin(), ofThread.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach)) << "a nonce was reused";
    EXPECT_EQ(distinct.count(std::string(12, '\0')), 0u);
}

// A child forked after the parent took a nonce must not take the nonce the
// parent takes next: both encrypt under the same key.
TEST(CipherNonces, AForkedChildNeverTakesTheParentsNextNonce)
{
    // Makes sure the parent has already used the nonce source before the fork, so that the child
    // inherits its state.
    const std::string first = Encrypt(kKey, "before the fork");
    ASSERT_FALSE(first.empty());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // The child makes no assertions and leaves through _exit, so it neither runs the remaining
        // tests nor flushes output buffers copied from the parent.
        std::string cipher;
        const bool ok = CAlgorithmUtil::xxAesEncrypt(kKey, "in the child", cipher);
        const std::string nonce = NonceOf(cipher);
        const bool sent =
            ok && ::write(fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    char childNonce[12] = {};
    // With the parent's write end closed, a child that dies without writing gives 0 bytes here
    // instead of blocking for ever.
    const ssize_t got = ::read(fds[0], childNonce, sizeof childNonce);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 12);

    // Taken only now, as the parent's first nonce since the fork; a plain copy of the inherited
    // state would have given the child the same one.
    const std::string parentNext = NonceOf(Encrypt(kKey, "in the parent"));
    EXPECT_NE(std::string(childNonce, 12), parentNext) << "parent and child share a nonce";
    EXPECT_NE(std::string(childNonce, 12), NonceOf(first));
}

// More keys than are kept, used from several threads at once: every key
// still decrypts its own texts and no other key's.
TEST(Cipher, ManyKeysFromManyThreads)
{
    const std::vector<std::string> keys = {"thread-1", "thread-2", "thread-3",
                                           "thread-4", "thread-5", "thread-6"};
    // One counter for each thread, so they count without a lock.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&keys, &failures, t] {
            for (size_t round = 0; round < 2; ++round) {
                for (size_t k = 0; k < keys.size(); ++k) {
                    // Shifting by t lets the threads begin with different keys: thread 0 starts at
                    // "thread-1", thread 3 at "thread-4". The other key is the next in the ring.
                    const std::string& key = keys[(k + t) % keys.size()];
                    const std::string& other = keys[(k + t + 1) % keys.size()];
                    const std::string plain = key + " text " + std::to_string(round);
                    std::string cipher;
                    std::string decrypted;
                    std::string wrong;
                    // The checks stop at the first that fails, so a round adds at most one
                    // failure; the last one demands that the neighbouring key is refused.
                    if (!CAlgorithmUtil::xxAesEncrypt(key, plain, cipher) ||
                        !CAlgorithmUtil::xxAesDecrypt(key, cipher, decrypted) ||
                        decrypted != plain || CAlgorithmUtil::xxAesDecrypt(other, cipher, wrong)) {
                        ++failures[t];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < failures.size(); ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace

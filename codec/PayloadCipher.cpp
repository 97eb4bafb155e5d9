#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "LockedBuffer.h"
#include "PayloadCipher.h"

// Cipher text: version byte 0x01, 12-byte nonce, AES-256-GCM body (no
// associated data), 16-byte tag. The AES key is PBKDF2-HMAC-SHA256 of the
// 8-character key, salt "vexil-report-v1", 100000 iterations.

namespace codec {
namespace {

constexpr unsigned char kFormatVersion = 0x01;
// GCM's default IV length: the contexts are set up without changing it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr size_t kKeyTextSize = 8;
constexpr size_t kAesKeySize = 32;
constexpr char kSalt[] = "vexil-report-v1";
constexpr int kIterations = 100000;
// The EVP update calls take int lengths.
constexpr size_t kChunkSize = size_t{1} << 24;
// Deriving costs 100000 HMAC rounds, so the last few keys are kept.
constexpr size_t kCachedKeys = 4;

bool IsValidKeyText(std::string_view key)
{
    if (key.size() != kKeyTextSize) {
        return false;
    }
    return std::all_of(key.begin(), key.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7E;
    });
}

// Wiped when it goes, whatever the way out.
struct AesKey {
    unsigned char bytes[kAesKeySize];
    AesKey() = default;
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;
    ~AesKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// SHA-256 fetched once, as AES-256-GCM below, for the cache's fingerprints.
const EVP_MD* Sha256()
{
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

// The cache finds a key by the SHA-256 of its text, so that the text itself
// is kept only by whoever holds it; the derived key beside it opens every
// report anyway, and the digest tells no more than it.
constexpr size_t kFingerprintSize = 32;
struct Fingerprint {
    unsigned char bytes[kFingerprintSize] = {};
    bool ok = false;

    explicit Fingerprint(std::string_view keyText)
    {
        ok = EVP_Digest(keyText.data(), keyText.size(), bytes, nullptr, Sha256(), nullptr) == 1;
    }
    Fingerprint(const Fingerprint&) = delete;
    Fingerprint& operator=(const Fingerprint&) = delete;
    ~Fingerprint() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Trivial, so that the slots can live in zeroed locked pages (a forked
// child finds them zeroed, all unused).
struct CachedKey {
    bool used;
    uint64_t lastUse;
    unsigned char fingerprint[kFingerprintSize];
    unsigned char aesKey[kAesKeySize];

    void Wipe()
    {
        OPENSSL_cleanse(fingerprint, sizeof fingerprint);
        OPENSSL_cleanse(aesKey, sizeof aesKey);
        used = false;
        lastUse = 0;
    }
};

class KeyCache {
public:
    KeyCache() : m_memory(sizeof(CachedKey) * kCachedKeys)
    {
        if (!m_memory.empty()) {
            m_slots = reinterpret_cast<CachedKey*>(m_memory.data());
            for (size_t i = 0; i < kCachedKeys; ++i) {
                new (&m_slots[i]) CachedKey();
            }
        }
        // A child forked while another thread looked a key up would otherwise
        // start with the mutex held forever: the forking thread holds it
        // across fork(), so the child finds it free and the slots whole (or
        // zeroed, all unused, where the kernel wipes them on fork).
        s_forkGuarded = this;
        pthread_atfork(&KeyCache::LockBeforeFork, &KeyCache::UnlockAfterFork,
                       &KeyCache::UnlockAfterFork);
    }

    bool Find(const Fingerprint& keyText, AesKey& out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CachedKey* hit = Lookup(keyText);
        if (hit == nullptr) {
            return false;
        }
        hit->lastUse = ++m_clock;
        std::copy(hit->aesKey, hit->aesKey + kAesKeySize, out.bytes);
        return true;
    }

    void Store(const Fingerprint& keyText, const AesKey& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Another thread may have derived the same key meanwhile.
        if (m_slots == nullptr || Lookup(keyText) != nullptr) {
            return;
        }
        CachedKey* slot = &m_slots[0];
        for (CachedKey& candidate : Slots()) {
            if (!candidate.used) {
                slot = &candidate;
                break;
            }
            if (candidate.lastUse < slot->lastUse) {
                slot = &candidate;
            }
        }
        slot->Wipe();
        std::copy(keyText.bytes, keyText.bytes + kFingerprintSize, slot->fingerprint);
        std::copy(key.bytes, key.bytes + kAesKeySize, slot->aesKey);
        slot->lastUse = ++m_clock;
        slot->used = true;
    }

    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CachedKey& slot : Slots()) {
            slot.Wipe();
        }
    }

private:
    struct SlotRange {
        CachedKey* first;
        CachedKey* last;
        CachedKey* begin() const { return first; }
        CachedKey* end() const { return last; }
    };
    // None when no memory could be had: then nothing is cached.
    SlotRange Slots() const
    {
        return m_slots == nullptr ? SlotRange{nullptr, nullptr}
                                  : SlotRange{m_slots, m_slots + kCachedKeys};
    }

    // Every slot is compared, each in constant time.
    CachedKey* Lookup(const Fingerprint& keyText)
    {
        CachedKey* hit = nullptr;
        for (CachedKey& slot : Slots()) {
            const bool equal =
                CRYPTO_memcmp(slot.fingerprint, keyText.bytes, kFingerprintSize) == 0;
            if (slot.used && equal) {
                hit = &slot;
            }
        }
        return hit;
    }

    static void LockBeforeFork() { s_forkGuarded->m_mutex.lock(); }
    static void UnlockAfterFork() { s_forkGuarded->m_mutex.unlock(); }

    static inline KeyCache* s_forkGuarded = nullptr;
    std::mutex m_mutex;
    uint64_t m_clock = 0;
    LockedBuffer m_memory;
    CachedKey* m_slots = nullptr;
};

KeyCache& TheKeyCache()
{
    // Never destroyed, so that a report sent from a static destructor still
    // finds it.
    static KeyCache* const cache = new KeyCache();
    return *cache;
}

bool DeriveKey(std::string_view keyText, AesKey& out)
{
    KeyCache& cache = TheKeyCache();
    const Fingerprint fingerprint(keyText);
    if (fingerprint.ok && cache.Find(fingerprint, out)) {
        return true;
    }
    // Derived outside the lock: other keys need not wait for this one.
    if (PKCS5_PBKDF2_HMAC(keyText.data(), static_cast<int>(keyText.size()),
                          reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1,
                          kIterations, EVP_sha256(), static_cast<int>(kAesKeySize),
                          out.bytes) != 1) {
        return false;
    }
    if (fingerprint.ok) {
        cache.Store(fingerprint, out);
    }
    return true;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

using UpdateFunction = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Runs the whole input through the update function in int-sized chunks; GCM
// writes exactly as many bytes as it reads.
bool UpdateInChunks(EVP_CIPHER_CTX* context, UpdateFunction update, const unsigned char* in,
                    size_t size, unsigned char* out)
{
    while (size > 0) {
        const size_t chunk = std::min(size, kChunkSize);
        int written = 0;
        if (update(context, out, &written, in, static_cast<int>(chunk)) != 1 ||
            static_cast<size_t>(written) != chunk) {
            return false;
        }
        in += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

// AES-256-GCM fetched from the default provider once: the implicit fetch
// behind EVP_aes_256_gcm() looks the algorithm up again on every
// initialisation, which costs more than encrypting a report. Never freed, so
// that a report sent from a static destructor still finds it.
const EVP_CIPHER* AesGcm()
{
    static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

// The nonce comes from the kernel, not from the library's generator: its
// shared state is guarded by a lock that a child forked while another thread
// held it would wait for forever, and the child's first use of it after a
// fork reseeds from exactly that state.
bool FillRandom(unsigned char* out, size_t size)
{
    while (size > 0) {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Nonces cut from a block of kernel randomness: one getrandom for many
// reports rather than one each. The block lives in pages that a forked child
// finds zeroed, so that a child never uses the nonces its parent will use
// (one nonce twice under one key breaks GCM): an empty block is fetched
// anew. Where the kernel cannot wipe the pages on fork, every nonce is
// fetched on its own.
constexpr size_t kNonceBlockSize = kNonceSize * 64;

// Trivial, so that the zeroed pages a child finds are an empty block.
struct NonceBlock {
    size_t left;
    unsigned char bytes[kNonceBlockSize];
};

class NoncePool {
public:
    NoncePool() : m_memory(sizeof(NonceBlock))
    {
        if (!m_memory.empty() && m_memory.wipedOnFork()) {
            m_block = new (m_memory.data()) NonceBlock();
        }
        // As the key cache: the forking thread holds the mutex across fork().
        s_forkGuarded = this;
        pthread_atfork(&NoncePool::LockBeforeFork, &NoncePool::UnlockAfterFork,
                       &NoncePool::UnlockAfterFork);
    }

    bool Take(unsigned char* nonce)
    {
        if (m_block == nullptr) {
            return FillRandom(nonce, kNonceSize);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_block->left < kNonceSize) {
            if (!FillRandom(m_block->bytes, kNonceBlockSize)) {
                return false;
            }
            m_block->left = kNonceBlockSize;
        }
        unsigned char* next = m_block->bytes + (kNonceBlockSize - m_block->left);
        std::copy(next, next + kNonceSize, nonce);
        // A nonce is handed out once: none stays behind to be handed again.
        OPENSSL_cleanse(next, kNonceSize);
        m_block->left -= kNonceSize;
        return true;
    }

private:
    static void LockBeforeFork() { s_forkGuarded->m_mutex.lock(); }
    static void UnlockAfterFork() { s_forkGuarded->m_mutex.unlock(); }

    static inline NoncePool* s_forkGuarded = nullptr;
    std::mutex m_mutex;
    LockedBuffer m_memory;
    NonceBlock* m_block = nullptr;
};

NoncePool& TheNoncePool()
{
    // Never destroyed, as the key cache.
    static NoncePool* const pool = new NoncePool();
    return *pool;
}

// All made when the library is loaded, not on first use: a child forked
// while another thread was making one would wait for it forever.
const bool g_setUpAtLoad =
    (TheKeyCache(), TheNoncePool(), Sha256() != nullptr && AesGcm() != nullptr);

bool Encrypt(std::string_view keyText, const std::string& plain, std::string& cipher)
{
    if (!IsValidKeyText(keyText) || plain.size() > SIZE_MAX - kOverhead) {
        return false;
    }
    AesKey key;
    if (!DeriveKey(keyText, key)) {
        return false;
    }
    std::string out(kOverhead + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
    unsigned char* nonce = bytes + 1;
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + plain.size();
    bytes[0] = kFormatVersion;
    if (!TheNoncePool().Take(nonce)) {
        return false;
    }
    const CipherContext context(EVP_CIPHER_CTX_new());
    int finalBytes = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), AesGcm(), nullptr, key.bytes, nonce) != 1 ||
        !UpdateInChunks(context.get(), EVP_EncryptUpdate,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), body) ||
        EVP_EncryptFinal_ex(context.get(), tag, &finalBytes) != 1 || finalBytes != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
        return false;
    }
    cipher.swap(out);
    return true;
}

// The body of a cipher text decrypted into out (which may be the body
// itself) and its tag checked; out is wiped when it does not verify.
bool DecryptBody(std::string_view keyText, const unsigned char* cipher, size_t size,
                 unsigned char* out)
{
    if (!IsValidKeyText(keyText) || size < kOverhead || cipher[0] != kFormatVersion) {
        return false;
    }
    AesKey key;
    if (!DeriveKey(keyText, key)) {
        return false;
    }
    const unsigned char* nonce = cipher + 1;
    const unsigned char* body = nonce + kNonceSize;
    const size_t bodySize = size - kOverhead;
    // The control call wants a writable tag buffer; and out may overlap it.
    unsigned char tag[kTagSize];
    std::copy(body + bodySize, body + bodySize + kTagSize, tag);

    const CipherContext context(EVP_CIPHER_CTX_new());
    int finalBytes = 0;
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), AesGcm(), nullptr, key.bytes, nonce) == 1 &&
        UpdateInChunks(context.get(), EVP_DecryptUpdate, body, bodySize, out) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), out + bodySize, &finalBytes) == 1 && finalBytes == 0;
    if (!ok) {
        // Unauthenticated plain text must not linger.
        OPENSSL_cleanse(out, bodySize);
        return false;
    }
    return true;
}

bool Decrypt(std::string_view keyText, const std::string& cipher, std::string& plain)
{
    if (cipher.size() < kOverhead) {
        return false;
    }
    std::string out(cipher.size() - kOverhead, '\0');
    if (!DecryptBody(keyText, reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
                     reinterpret_cast<unsigned char*>(&out[0]))) {
        return false;
    }
    plain.swap(out);
    return true;
}

}  // namespace

bool SealPayload(std::string_view key, const std::string& plain, std::string& cipher)
{
    try {
        return Encrypt(key, plain, cipher);
    } catch (...) {
        return false;
    }
}

bool OpenPayload(std::string_view key, const std::string& cipher, std::string& plain)
{
    try {
        return Decrypt(key, cipher, plain);
    } catch (...) {
        return false;
    }
}

bool OpenPayloadInPlace(std::string_view key, char* cipher, size_t size, size_t& plainOffset,
                        size_t& plainSize)
{
    if (size < kOverhead) {
        return false;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(cipher);
    // GCM decrypts in place: the plain text takes the body's own bytes.
    unsigned char* body = bytes + 1 + kNonceSize;
    try {
        if (!DecryptBody(key, bytes, size, body)) {
            return false;
        }
    } catch (...) {
        return false;
    }
    plainOffset = 1 + kNonceSize;
    plainSize = size - kOverhead;
    return true;
}

void ForgetPayloadKeys()
{
    TheKeyCache().Forget();
}

}  // namespace codec

/*
 * Computes SHA-256 digests piece by piece with the system's cryptographic library, CNG on Windows
 * and OpenSSL elsewhere. Both variants give State a Start method that begins a new hash; the
 * constructor calls it, and HexDigest calls it again so that the object can be reused. OfFile
 * feeds a file through Update in the pieces the platform layer delivers.
 */
#include "common/Sha256.h"

#include "platform/Platform.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace vela {

#ifdef _WIN32

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    void Start()
    {
        // The provider is opened once and kept for later restarts; only the hash object is made
        // anew.
        if (!algorithm && BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
            throw std::runtime_error("SHA-256 is not available");
        if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~State()
    {
        if (hash)
            BCryptDestroyHash(hash);
        if (algorithm)
            BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state(std::make_unique<State>()) { state->Start(); }

void Sha256::Update(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5.
        const ULONG chunk = size > 0x40000000 ? 0x40000000 : ULONG(size);
        BCryptHashData(state->hash, const_cast<PUCHAR>(bytes), chunk, 0);
        bytes += chunk;
        size -= chunk;
    }
}

std::string Sha256::HexDigest()
{
    unsigned char digest[32];
    BCryptFinishHash(state->hash, digest, sizeof digest, 0);
    BCryptDestroyHash(state->hash);
    // Cleared so that the destructor does not destroy the handle a second time if Start throws.
    state->hash = nullptr;
    state->Start();
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

#else

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();

    void Start()
    {
        // Also catches a context that could not be allocated. If this throws in the constructor,
        // the state member already exists and is released.
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state(std::make_unique<State>()) { state->Start(); }

void Sha256::Update(const void* data, size_t size)
{
    EVP_DigestUpdate(state->context, data, size);
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state->context, digest, &length);
    state->Start();
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7", and the 32 bytes give 64 characters.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

#endif

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

std::string Sha256::OfFile(const std::string& path)
{
    Sha256 hash;
    // The empty result cannot be mistaken for a digest, which has 64 characters.
    if (!platform::ReadFileToEnd(path, [&](const uint8_t* data, size_t size) { hash.Update(data, size); }))
        return {};
    return hash.HexDigest();
}

} // namespace vela

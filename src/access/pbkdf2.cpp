#include "access/pbkdf2.h"

#include <openssl/sha.h>

#include <algorithm>

// Keying HMAC once needs SHA-256 midstates: a context that has absorbed one
// 64-byte block and is then copied and resumed, and single-block compressions
// without finalisation. OpenSSL 3 deprecates SHA256_Init/Update/Transform in
// favour of EVP, but EVP offers neither; EVP_MD_CTX_copy per call would bring
// back the per-iteration cost this file exists to avoid. The low-level calls
// still dispatch to OpenSSL's fastest compression for the CPU (SHA-NI, AVX2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorrelin::access {
namespace {

constexpr std::size_t kBlockSize = SHA256_CBLOCK;          // 64
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;  // 32

using Digest = std::array<std::uint8_t, kDigestSize>;

// The chaining value after a compression, as the big-endian digest bytes.
void storeState(const SHA256_CTX& ctx, std::uint8_t* out) {
    for (std::size_t i = 0; i < 8; ++i) {
        const auto word = static_cast<std::uint32_t>(ctx.h[i]);
        out[4 * i] = static_cast<std::uint8_t>(word >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(word >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(word >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(word);
    }
}

// HMAC-SHA-256 with its key absorbed once: the inner and outer contexts hold
// the state after (key XOR ipad) and (key XOR opad).
class KeyedHmac {
  public:
    explicit KeyedHmac(std::span<const std::uint8_t> key) {
        std::array<std::uint8_t, kBlockSize> block{};
        if (key.size() > kBlockSize) {
            SHA256(key.data(), key.size(), block.data());
        } else {
            std::ranges::copy(key, block.begin());
        }
        std::array<std::uint8_t, kBlockSize> pad;
        std::ranges::transform(block, pad.begin(), [](std::uint8_t b) { return b ^ 0x36; });
        SHA256_Init(&inner_);
        SHA256_Update(&inner_, pad.data(), pad.size());
        std::ranges::transform(block, pad.begin(), [](std::uint8_t b) { return b ^ 0x5c; });
        SHA256_Init(&outer_);
        SHA256_Update(&outer_, pad.data(), pad.size());
    }

    // HMAC of any message, through the generic update path.
    Digest mac(std::span<const std::uint8_t> message1,
               std::span<const std::uint8_t> message2) const {
        Digest innerDigest;
        SHA256_CTX ctx = inner_;
        SHA256_Update(&ctx, message1.data(), message1.size());
        SHA256_Update(&ctx, message2.data(), message2.size());
        SHA256_Final(innerDigest.data(), &ctx);
        Digest out;
        ctx = outer_;
        SHA256_Update(&ctx, innerDigest.data(), innerDigest.size());
        SHA256_Final(out.data(), &ctx);
        return out;
    }

    // The chained PBKDF2 loop. Both hashes of one HMAC of a 32-byte message
    // see the same tail block after their 64-byte key block: 32 message bytes,
    // 0x80, zeros and the bit length (64 + 32) * 8. So one padded block serves
    // both, its first 32 bytes carrying U, and each iteration is exactly two
    // compressions.
    Digest chain(const Digest& first, std::int64_t more) const {
        std::array<std::uint8_t, kBlockSize> block{};
        std::ranges::copy(first, block.begin());
        block[kDigestSize] = 0x80;
        constexpr std::uint64_t kBits = (kBlockSize + kDigestSize) * 8;
        for (std::size_t i = 0; i < 8; ++i) {
            block[kBlockSize - 1 - i] = static_cast<std::uint8_t>(kBits >> (8 * i));
        }

        Digest t = first;
        SHA256_CTX ctx = inner_;
        for (std::int64_t i = 0; i < more; ++i) {
            std::ranges::copy(inner_.h, ctx.h);
            SHA256_Transform(&ctx, block.data());
            storeState(ctx, block.data());
            std::ranges::copy(outer_.h, ctx.h);
            SHA256_Transform(&ctx, block.data());
            storeState(ctx, block.data());
            for (std::size_t j = 0; j < kDigestSize; ++j) {
                t[j] ^= block[j];
            }
        }
        return t;
    }

  private:
    SHA256_CTX inner_;
    SHA256_CTX outer_;
};

}  // namespace

std::array<std::uint8_t, 32> pbkdf2SHA256(std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t> salt, std::int64_t iter) {
    const KeyedHmac hmac(password);
    static constexpr std::array<std::uint8_t, 4> kBlockIndex{0, 0, 0, 1};
    const Digest first = hmac.mac(salt, kBlockIndex);
    return iter <= 1 ? first : hmac.chain(first, iter - 1);
}

}  // namespace vorrelin::access

#pragma GCC diagnostic pop

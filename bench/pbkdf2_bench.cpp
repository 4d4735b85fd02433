// PBKDF2-HMAC-SHA-256 at the highest accepted count (5,000,000): ours against
// OpenSSL's PKCS5_PBKDF2_HMAC with the same inputs. Prints the ratio of the
// fastest run of each (the fastest is the least disturbed by other load).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/pbkdf2.h"
#include "fastest_run_reporter.h"

namespace {

// Every timed run uses this count, so each benchmark iteration is one full derivation at the top
// count.
constexpr std::int64_t kIter = 5'000'000;
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::array<std::uint8_t, 16> kSalt{0x6b, 0x39, 0x12, 0xa4, 0x07, 0xee, 0x51, 0xc0,
                                             0x3d, 0x88, 0x2f, 0x90, 0x14, 0x7a, 0xd6, 0x63};

// Views the password's characters as bytes for our function, which takes a byte span; openssl()
// passes the same characters as a char pointer, so both sides hash identical input.
std::span<const std::uint8_t> passwordBytes() {
    return {reinterpret_cast<const std::uint8_t*>(kPassword.data()), kPassword.size()};
}

// 32 output bytes is one SHA-256 block, so PBKDF2 runs a single block; the count is narrowed to
// int because OpenSSL's signature takes int, and 5,000,000 fits.
std::array<std::uint8_t, 32> openssl(std::int64_t iter) {
    std::array<std::uint8_t, 32> out{};
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), kSalt.data(),
                      static_cast<int>(kSalt.size()), static_cast<int>(iter), EVP_sha256(),
                      static_cast<int>(out.size()), out.data());
    return out;
}

void BM_Pbkdf2Ours(benchmark::State& state) {
    for (auto _ : state) {
        // DoNotOptimize keeps the derived key alive, so the whole derivation cannot be dropped as
        // unused.
        benchmark::DoNotOptimize(vorrelin::access::pbkdf2SHA256(passwordBytes(), kSalt, kIter));
    }
}

void BM_Pbkdf2OpenSSL(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(openssl(kIter));
    }
}

// One derivation per repetition is already long enough to time; five repetitions give the reporter
// five runs to pick the fastest from.
BENCHMARK(BM_Pbkdf2Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Pbkdf2OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    // A fast check first: timing a wrong result would be meaningless.
    if (vorrelin::access::pbkdf2SHA256(passwordBytes(), kSalt, 1000) != openssl(1000)) {
        std::fprintf(stderr, "pbkdf2: ours and OpenSSL disagree\n");
        return 1;
    }
    // Random interleaving is added in front of the user's arguments; unknown arguments have
    // already been reported by the benchmark library when this comes back empty, so main only sets
    // the exit status.
    const auto fastest = vorrelin::bench::runInterleaved(argc, argv);
    if (!fastest) {
        return 1;
    }

    const auto ours = fastest->find("BM_Pbkdf2Ours");
    const auto reference = fastest->find("BM_Pbkdf2OpenSSL");
    // An entry is missing when a --benchmark_filter excluded it or all its runs failed; then no
    // ratio is printed and the exit status is still 0.
    if (ours != fastest->end() && reference != fastest->end()) {
        // Times declares real before cpu, so the bindings take that order.
        const auto& [oursReal, oursCpu] = ours->second;
        const auto& [openReal, openCpu] = reference->second;
        std::printf(
            "pbkdf2 at %lld iterations, fastest run: ours %.0f ms cpu / %.0f ms real, "
            "openssl %.0f ms cpu / %.0f ms real\n",
            static_cast<long long>(kIter), oursCpu * 1e3, oursReal * 1e3, openCpu * 1e3,
            openReal * 1e3);
        // Above 1 means ours is slower: 1200 ms of CPU against OpenSSL's 1000 ms prints 1.20x.
        std::printf("pbkdf2 ratio ours/openssl: %.2fx (cpu time), %.2fx (real time)\n",
                    oursCpu / openCpu, oursReal / openReal);
    }
    return 0;
}

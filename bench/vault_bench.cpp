// Sealing and opening with the vault against plain AES-256-GCM through OpenSSL on the same sizes: the
// vault's own cost (key handling, framing, buffers) should stay under 10% of the cipher's. The *Share
// benchmarks alternate the two sides in one run (ABBA), so that a drifting machine weighs on both alike.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>

#include "bench_kit.h"

#include "platform/credentials.h"
#include "store/vault.h"

namespace {

// A constant fill is enough, since AES-GCM takes the same time whatever the bytes are.
std::vector<std::uint8_t> input(size_t n) { return std::vector<std::uint8_t>(n, 0x5a); }

// One vault for the whole process, made on first use over a credential store in memory. The
// benchmarks fetch it before their timed loops, and what it has sealed is opened by the same
// instance.
vn::store::Vault& bench_vault() {
    static vn::store::Vault vault(std::make_shared<vn::platform::MemoryCredentialStore>());
    return vault;
}

// 32 bytes as AES-256 needs; those not listed are zero. raw_seal and raw_open must share it, or
// the tag check fails.
std::uint8_t raw_key[32] = {1, 2, 3};

// Lays the result out as a 12-byte nonce, the ciphertext and a 16-byte tag, which raw_open relies
// on: 1024 bytes of input give 1052. The nonce is drawn afresh for each call, since GCM must not
// see one twice under the same key.
std::vector<std::uint8_t> raw_seal(const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> out(12 + plain.size() + 16);
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // No nonce length is set because 12 bytes is OpenSSL's default for GCM.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, raw_key, out.data());
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
    // Adds no bytes in GCM but completes the tag, so it has to run before the tag is fetched. It
    // also overwrites len, which is why the tag's place is computed from plain.size().
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Takes only what raw_seal made: the 28 bytes taken off are nonce and tag, so a shorter input
// would make the size wrap. The plaintext is written before the tag is checked, so it counts only
// if the result is true.
bool raw_open(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& plain) {
    size_t n = sealed.size() - 28;
    plain.resize(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, raw_key, sealed.data());
    EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(n));
    // The control call takes a non-const pointer but only reads the tag; it must come before the
    // final step, which compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + 12 + n));
    bool good = EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return good;
}

void BM_VaultSeal(benchmark::State& state) {
    auto plain = input(static_cast<size_t>(state.range(0)));
    auto& vault = bench_vault();
    for (auto _ : state) benchmark::DoNotOptimize(vault.seal(plain));
    // Counts plaintext bytes, not the sealed size, so the throughput of vault and raw cipher can
    // be compared directly.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VaultUnseal(benchmark::State& state) {
    auto& vault = bench_vault();
    // Sealed once outside the loop, so that only opening is timed.
    auto sealed = vault.seal(input(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(vault.unseal(sealed));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawGcmSeal(benchmark::State& state) {
    auto plain = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(raw_seal(plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawGcmOpen(benchmark::State& state) {
    auto sealed = raw_seal(input(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        // A new vector each round makes the allocation of the output part of the time; a reused
        // one would keep its capacity and skip it.
        std::vector<std::uint8_t> plain;
        benchmark::DoNotOptimize(raw_open(sealed, plain));
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Repetitions per timed sample, so that a sample of a small size is long against the clock's own cost.
int reps_for(std::size_t size) { return static_cast<int>(std::max<std::size_t>(1, 262144 / std::max<std::size_t>(size, 1))); }

// Reports the medians of one sample of each side, per operation, and their ratio (goal at most 1.10).
void report_share(benchmark::State& state, std::pair<double, double> medians, int reps) {
    // A sample covers reps operations: with 256 of them, a median of 512 us is reported as 2 us
    // each. The ratio is not affected, as both sides ran the same number.
    double ours = medians.first / reps, raw = medians.second / reps;
    state.counters["vault_us"] = ours;
    state.counters["raw_us"] = raw;
    state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}

void BM_VaultSealShare(benchmark::State& state) {
    auto plain = input(static_cast<size_t>(state.range(0)));
    auto& vault = bench_vault();
    // 262144 bytes per sample where possible: 256 repetitions at 1 KiB, 4 at 64 KiB, and the lower
    // bound of 1 at 1 MiB.
    const int reps = reps_for(plain.size());
    auto medians = vn::bench::alternate_medians(
        state,
        [&] {
            bool good = true;
            for (int i = 0; i < reps; ++i) {
                auto sealed = vault.seal(plain);
                // A cheap sign that sealing worked, as nonce and tag make the output longer than
                // the input. Both sides do the same check, so it weighs on both alike.
                good = good && sealed.size() > plain.size();
                benchmark::DoNotOptimize(sealed);
            }
            return good;
        },
        [&] {
            bool good = true;
            for (int i = 0; i < reps; ++i) {
                auto sealed = raw_seal(plain);
                good = good && sealed.size() > plain.size();
                benchmark::DoNotOptimize(sealed);
            }
            return good;
        });
    report_share(state, medians, reps);
    // reps counts the operations inside one call of a side, and the 2 stands for the two sides.
    state.SetBytesProcessed(state.iterations() * state.range(0) * reps * 2);
}

void BM_VaultUnsealShare(benchmark::State& state) {
    auto& vault = bench_vault();
    auto plain = input(static_cast<size_t>(state.range(0)));
    auto sealed = vault.seal(plain);
    // Each side needs a blob of its own, because the vault and raw_open use different keys; both
    // are made before timing starts.
    auto raw_sealed = raw_seal(plain);
    const int reps = reps_for(plain.size());
    auto medians = vn::bench::alternate_medians(
        state,
        [&] {
            bool good = true;
            for (int i = 0; i < reps; ++i) {
                auto opened = vault.unseal(sealed);
                good = good && opened.has_value();
                benchmark::DoNotOptimize(opened);
            }
            return good;
        },
        [&] {
            bool good = true;
            for (int i = 0; i < reps; ++i) {
                std::vector<std::uint8_t> opened;
                good = good && raw_open(raw_sealed, opened);
                benchmark::DoNotOptimize(opened);
            }
            return good;
        });
    report_share(state, medians, reps);
    state.SetBytesProcessed(state.iterations() * state.range(0) * reps * 2);
}

}  // namespace

// The arguments are plaintext sizes in bytes. The two Share benchmarks give the ratio; the four
// after them time one operation per iteration and give each side's throughput.
BENCHMARK(BM_VaultSealShare)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_VaultUnsealShare)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_VaultSeal)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_RawGcmSeal)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_VaultUnseal)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_RawGcmOpen)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

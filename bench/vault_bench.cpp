// Sealing and opening with the vault against plain AES-256-GCM through OpenSSL on the same sizes: the
// vault's own cost (key handling, framing, buffers) should stay under 10% of the cipher's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/credentials.h"
#include "store/vault.h"

namespace {

std::vector<std::uint8_t> input(size_t n) { return std::vector<std::uint8_t>(n, 0x5a); }

vn::store::Vault& bench_vault() {
    static vn::store::Vault vault(std::make_shared<vn::platform::MemoryCredentialStore>());
    return vault;
}

std::uint8_t raw_key[32] = {1, 2, 3};

std::vector<std::uint8_t> raw_seal(const std::vector<std::uint8_t>& plain) {
    std::vector<std::uint8_t> out(12 + plain.size() + 16);
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, raw_key, out.data());
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

bool raw_open(const std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& plain) {
    size_t n = sealed.size() - 28;
    plain.resize(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, raw_key, sealed.data());
    EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + 12 + n));
    bool good = EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return good;
}

void BM_VaultSeal(benchmark::State& state) {
    auto plain = input(static_cast<size_t>(state.range(0)));
    auto& vault = bench_vault();
    for (auto _ : state) benchmark::DoNotOptimize(vault.seal(plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_VaultUnseal(benchmark::State& state) {
    auto& vault = bench_vault();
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
        std::vector<std::uint8_t> plain;
        benchmark::DoNotOptimize(raw_open(sealed, plain));
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_VaultSeal)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_RawGcmSeal)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_VaultUnseal)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_RawGcmOpen)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// Internal to the CMS core: unwraps a CryptoResult or returns its error from the enclosing function.
#pragma once
#include <expected>

#define VN_CRYPTO_CAT2(a, b) a##b
#define VN_CRYPTO_CAT(a, b) VN_CRYPTO_CAT2(a, b)
#define VN_CRYPTO_TRY_AT(var, expr, tmp)                                 \
    auto tmp = (expr);                                                   \
    if (!tmp) return std::unexpected(std::move(tmp).error());            \
    auto&& var = *std::move(tmp)
// VN_CRYPTO_TRY(value, reader.read(tag)); declares `value` as the unwrapped result.
#define VN_CRYPTO_TRY(var, expr) VN_CRYPTO_TRY_AT(var, expr, VN_CRYPTO_CAT(vn_crypto_try_, __LINE__))
// VN_CRYPTO_CHECK(status); for results without a value.
#define VN_CRYPTO_CHECK(expr)                                                                   \
    do {                                                                                        \
        if (auto vn_crypto_status = (expr); !vn_crypto_status)                                  \
            return std::unexpected(std::move(vn_crypto_status).error());                       \
    } while (false)

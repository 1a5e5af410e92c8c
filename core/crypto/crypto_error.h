// The one error type of the CMS core: seven kinds, each shown with its fixed German text.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vn::crypto {

struct CryptoError {
    enum class Kind : std::uint8_t {
        InvalidData,           // text: what could not be read ("BER: …", "DER: …", …)
        UnsupportedAlgorithm,  // text: the algorithm or form refused
        NoMatchingRecipient,   // no text
        DecryptFailed,         // no text: deliberately says nothing about which step failed
        SignatureInvalid,      // text: which check failed
        EncryptFailed,         // text
        SignFailed,            // text
    };
    Kind kind = Kind::InvalidData;
    std::string text;  // the argument of the kinds that carry one, empty otherwise

    bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;
using CryptoStatus = std::expected<void, CryptoError>;

// The display text, e.g. "Ungueltige Daten: BER: Endmarke fehlt".
std::string crypto_error_text(const CryptoError& error);

inline std::unexpected<CryptoError> crypto_fail(CryptoError::Kind kind, std::string text = {}) {
    return std::unexpected<CryptoError>(CryptoError{kind, std::move(text)});
}
inline std::unexpected<CryptoError> invalid_data(std::string text) {
    return crypto_fail(CryptoError::Kind::InvalidData, std::move(text));
}
inline std::unexpected<CryptoError> unsupported(std::string text) {
    return crypto_fail(CryptoError::Kind::UnsupportedAlgorithm, std::move(text));
}
inline std::unexpected<CryptoError> signature_invalid(std::string text) {
    return crypto_fail(CryptoError::Kind::SignatureInvalid, std::move(text));
}
inline std::unexpected<CryptoError> decrypt_failed() { return crypto_fail(CryptoError::Kind::DecryptFailed); }
inline std::unexpected<CryptoError> no_matching_recipient() {
    return crypto_fail(CryptoError::Kind::NoMatchingRecipient);
}

}  // namespace vn::crypto

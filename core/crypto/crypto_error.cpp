/*
 * Turns a CryptoError into its German display text by switching on the kind; two kinds return a
 * fixed sentence and drop any text the error carries.
 */
#include "core/crypto/crypto_error.h"

namespace vn::crypto {

std::string crypto_error_text(const CryptoError& error) {
    using K = CryptoError::Kind;
    switch (error.kind) {
        case K::InvalidData: return "Ungueltige Daten: " + error.text;
        case K::UnsupportedAlgorithm: return "Nicht unterstuetztes Verfahren: " + error.text;
        case K::NoMatchingRecipient: return "Kein passender Empfaenger fuer diesen Schluessel";
        case K::DecryptFailed: return "Entschluesseln fehlgeschlagen";
        case K::SignatureInvalid: return "Signatur ungueltig: " + error.text;
        case K::EncryptFailed: return "Verschluesseln fehlgeschlagen: " + error.text;
        case K::SignFailed: return "Signieren fehlgeschlagen: " + error.text;
    }
    // Reached only when kind holds a value that is none of the enumerators.
    return error.text;
}

}  // namespace vn::crypto

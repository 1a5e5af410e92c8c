// The HPKE open against RFC 9180's published vectors (appendix A.3.1: DHKEM(P-256, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM, base mode), which check the KEM and the key schedule our suite shares.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "gate/device_key.h"
#include "secure/keys/key_envelope.h"

namespace vn::secure {
namespace {

Bytes hex(std::string_view text) { return hex_decode(text).value(); }

TEST(HpkeVectors, P256Sha256Aes128BaseMode) {
    auto recipient = gate::device_key_from_scalar(hex("f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2"));
    ASSERT_TRUE(recipient);
    EXPECT_EQ(hex_encode(recipient->public_point()),
              "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6"
              "aa8f80e30f1d128aafd68a2ce72ea0");
    Bytes enc = hex(
        "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951c0900be863c403c"
        "e65c9bfcb9382657222d18c4");
    Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");  // "Ode on a Grecian Urn"
    auto context = hpke_receiver_context(*recipient, enc, info, 16, 0x0001);
    ASSERT_TRUE(context);
    EXPECT_EQ(hex_encode(context->shared_secret.view()),
              "c0d26aeab536609a572b07695d933b589dcf363ff9d93c93adea537aeabb8cb8");
    EXPECT_EQ(hex_encode(context->key.view()), "868c066ef58aae6dc589b6cfdd18f97e");
    EXPECT_EQ(hex_encode(context->base_nonce.view()), "4e0bc5018beba4bf004cca59");

    // Message 0 of the vector (nonce = base nonce), with its associated data "Count-0".
    Bytes sealed = hex(
        "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f39513434");
    auto plain = aes_gcm_open(context->key.view(), context->base_nonce.view(), as_bytes("Count-0"), sealed);
    ASSERT_TRUE(plain);
    EXPECT_EQ(to_string(plain->view()), "Beauty is truth, truth beauty");

    Bytes flipped = sealed;
    flipped.back() ^= 0x01;
    EXPECT_FALSE(aes_gcm_open(context->key.view(), context->base_nonce.view(), as_bytes("Count-0"), flipped));
    EXPECT_FALSE(aes_gcm_open(context->key.view(), context->base_nonce.view(), {}, sealed));
}

// "enc" must be an uncompressed point on the curve.
TEST(HpkeVectors, RefusesBadEncapsulatedKeys) {
    auto recipient = gate::device_key_from_scalar(hex("f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2"));
    ASSERT_TRUE(recipient);
    Bytes good = recipient->public_point();
    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = 0x02 | (good.back() & 1);
    Bytes off_curve = good;
    off_curve[64] ^= 0x01;
    Bytes wrong_prefix = good;
    wrong_prefix[0] = 0x06;
    Bytes sealed(32, 0);
    for (const Bytes& enc : {compressed, off_curve, wrong_prefix, Bytes{}})
        EXPECT_FALSE(open_key_envelope(*recipient, enc, sealed)) << hex_encode(enc);
}

}  // namespace
}  // namespace vn::secure

// The vault: the sealed format checked against Python's cryptography package, and how the key is
// found, made and kept in the credential store.
#include <thread>

#include "common/encoding.h"
#include "store/sealed_settings.h"
#include "store/settings.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

namespace {

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

// A vault whose key is made, with the key's text as the credential store keeps it.
struct KeyedVault {
    std::shared_ptr<platform::MemoryCredentialStore> creds = std::make_shared<platform::MemoryCredentialStore>();
    Vault vault{creds};
    std::string key_text;
    KeyedVault() {
        vault.seal({});  // makes the key
        key_text = creds->get(kVaultService, kVaultUser).value_or("");
    }
};

}  // namespace

TEST(Vault, SealedFormat) {
    auto creds = std::make_shared<platform::MemoryCredentialStore>();
    Vault vault(creds);
    auto empty = vault.seal({});
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_EQ(vault.unseal(empty), Bytes{});
    auto a = vault.seal(to_bytes("geheim"));
    auto b = vault.seal(to_bytes("geheim"));
    EXPECT_EQ(a.size(), 6u + 28u);
    EXPECT_NE(a, b);
    EXPECT_EQ(vault.unseal(a), to_bytes("geheim"));
    EXPECT_EQ(vault.unseal(b), to_bytes("geheim"));
    for (size_t n : {0, 11, 12, 27}) EXPECT_FALSE(vault.unseal(Bytes(n, 0))) << n;
    for (size_t i = 0; i < a.size(); ++i) {
        auto changed = a;
        changed[i] ^= 0x01;
        EXPECT_FALSE(vault.unseal(changed)) << i;
    }
    // Another key does not open it.
    Vault other(std::make_shared<platform::MemoryCredentialStore>());
    EXPECT_FALSE(other.unseal(a));
}

TEST(Vault, PythonOpensWhatTheVaultSealsAndTheReverse) {
    KeyedVault keyed;
    Vault& vault = keyed.vault;
    const std::string& key_text = keyed.key_text;
    ASSERT_FALSE(key_text.empty());
    for (size_t n : {0, 1, 15, 16, 17, 1024, 70000}) {
        auto plain = pattern(n);
        EXPECT_TRUE(python_aes("open", key_text, vault.seal(plain)) == hex_encode(plain)) << n;
        auto sealed = hex_decode(python_aes("seal", key_text, plain));
        ASSERT_TRUE(sealed) << n;
        EXPECT_EQ(sealed->size(), n + 28);
        EXPECT_TRUE(vault.unseal(*sealed) == plain) << n;
    }
}

// Pieces sealed as one value open as their concatenation, however they are cut (empty pieces too), and
// Python opens them alike.
TEST(Vault, PiecesSealAsTheirConcatenation) {
    KeyedVault keyed;
    Vault& vault = keyed.vault;
    const std::string& key_text = keyed.key_text;
    ASSERT_FALSE(key_text.empty());
    const Bytes whole = pattern(70000);
    const ByteView all(whole);
    const std::vector<std::vector<ByteView>> cuts{
        {},
        {ByteView()},
        {all},
        {all.first(4), all.subspan(4)},
        {ByteView(), all.first(1), ByteView(), all.subspan(1)},
        {all.first(16), all.subspan(16, 17), all.subspan(33)},
    };
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        Bytes joined;
        for (ByteView piece : cuts[i]) append_bytes(joined, piece);
        SealedBuffer sealed = vault.seal_pieces(cuts[i]);
        ASSERT_EQ(sealed.size, joined.size() + 28) << i;
        EXPECT_EQ(vault.unseal(sealed.view()), joined) << i;
        EXPECT_EQ(python_aes("open", key_text, Bytes(sealed.view().begin(), sealed.view().end())), hex_encode(joined)) << i;
    }
}

TEST(VaultKey, HowTheCredentialIsUsed) {
    const std::string valid = base64_encode(ByteView(pattern(32)));
    enum class Start { missing, present, read_fails };
    struct Case {
        const char* name;
        Start start;
        std::string secret;
        bool write_fails;
        bool expect_written;  // a new key was stored
        bool expect_ephemeral;
    };
    const Case cases[] = {
        {"missing: created", Start::missing, "", false, true, false},
        {"valid: used unchanged", Start::present, valid, false, false, false},
        {"16 bytes: replaced", Start::present, base64_encode(ByteView(pattern(16))), false, true, false},
        {"no final '=': replaced", Start::present, valid.substr(0, 43), false, true, false},
        {"non-canonical bits: replaced", Start::present, valid.substr(0, 42) + "B=", false, true, false},
        {"empty secret: replaced", Start::present, "", false, true, false},
        {"read fails: this run only, nothing written", Start::read_fails, valid, false, false, true},
        {"missing, write fails: this run only", Start::missing, "", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto creds = std::make_shared<platform::MemoryCredentialStore>();
        if (c.start != Start::missing) creds->put(kVaultService, kVaultUser, c.secret);
        creds->fail_reads(c.start == Start::read_fails);
        creds->fail_writes(c.write_fails);
        Vault vault(creds);
        auto sealed = vault.seal(to_bytes("x"));
        EXPECT_EQ(vault.is_ephemeral(), c.expect_ephemeral);
        auto stored = creds->get(kVaultService, kVaultUser);
        if (c.expect_written) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->size(), 44u);
            EXPECT_EQ(stored->back(), '=');
            EXPECT_NE(*stored, c.secret);
        } else if (c.start != Start::missing) {
            EXPECT_EQ(stored, c.secret);
        } else {
            EXPECT_FALSE(stored);
        }
        if (c.start == Start::read_fails) {
            EXPECT_EQ(creds->writes(), 0);
        }
        // A second start with the same credential store opens what the first sealed, unless the key
        // served one run only.
        creds->fail_reads(false);
        creds->fail_writes(false);
        Vault next(creds);
        EXPECT_EQ(next.unseal(sealed).has_value(), !c.expect_ephemeral);
    }
}

TEST(VaultKey, ValidCredentialIsTheKey) {
    auto creds = std::make_shared<platform::MemoryCredentialStore>();
    Bytes key = pattern(32);
    creds->put(kVaultService, kVaultUser, base64_encode(ByteView(key)));
    Vault vault(creds);
    auto sealed = hex_decode(python_aes("seal", base64_encode(ByteView(key)), to_bytes("vom Python")));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(vault.unseal(*sealed), to_bytes("vom Python"));
    EXPECT_EQ(creds->writes(), 0);
}

TEST(VaultKey, LoadedOnceForConcurrentCallers) {
    auto creds = std::make_shared<platform::MemoryCredentialStore>();
    Vault vault(creds);
    std::vector<std::thread> threads;
    std::vector<Bytes> sealed(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { sealed[i] = vault.seal(to_bytes("v")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(creds->reads(), 1);
    EXPECT_EQ(creds->writes(), 1);
    for (const auto& s : sealed) EXPECT_EQ(vault.unseal(s), to_bytes("v"));
}

TEST_F(StoreTest, SealedSettingsRoundTrip) {
    EXPECT_FALSE(read_sealed_setting(*store_, "device_key:https://a.example/"));
    ASSERT_TRUE(write_sealed_setting(*store_, "device_key:https://a.example/", pattern(32)));
    auto text = get_setting(*store_, "device_key:https://a.example/");
    ASSERT_TRUE(text);
    EXPECT_EQ(base64_decode(*text)->size(), 32u + 28u);
    EXPECT_EQ(read_sealed_setting(*store_, "device_key:https://a.example/"), pattern(32));
    ASSERT_TRUE(write_sealed_setting(*store_, "device_key:https://a.example/", pattern(5)));
    EXPECT_EQ(read_sealed_setting(*store_, "device_key:https://a.example/"), pattern(5));
    for (const char* bad : {"not base64", "", "AAAA"}) {
        EXPECT_TRUE(set_setting(*store_, "device_key:x", bad));
        EXPECT_FALSE(read_sealed_setting(*store_, "device_key:x")) << bad;
    }
}

TEST(SealedSettings, AKeyForThisRunOnlyWritesNothing) {
    TempDir dir;
    auto creds = use_memory_vault();
    auto store = *open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(write_sealed_setting(*store, "device_key:https://a.example/", pattern(32)));
    auto stored = get_setting(*store, "device_key:https://a.example/");

    // Next start: the credential store cannot be read.
    creds->fail_reads(true);
    store::set_process_vault(std::make_shared<Vault>(creds));
    EXPECT_TRUE(vault_is_ephemeral());
    EXPECT_FALSE(read_sealed_setting(*store, "device_key:https://a.example/"));
    auto refused = write_sealed_setting(*store, "device_key:https://a.example/", pattern(7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "vault_ephemeral");
    EXPECT_EQ(get_setting(*store, "device_key:https://a.example/"), stored);
    // Nor a key that nothing held before: it would be acknowledged and then lost with this run.
    EXPECT_EQ(write_sealed_setting(*store, "device_key:https://b.example/", pattern(7)).error().code, "vault_ephemeral");
    EXPECT_FALSE(get_setting(*store, "device_key:https://b.example/"));
    EXPECT_EQ(creds->writes(), 1);  // only the first start's key

    // The start after that reads the lasting key again and finds the value intact.
    creds->fail_reads(false);
    store::set_process_vault(std::make_shared<Vault>(creds));
    EXPECT_FALSE(vault_is_ephemeral());
    EXPECT_EQ(read_sealed_setting(*store, "device_key:https://a.example/"), pattern(32));
}

// Where the store holds sealed values, a key that is missing, malformed or does not open them is never
// replaced: the run gets a key of its own, nothing is written to the credential store, and every write
// meant to last is refused with the reason in words.
TEST(VaultKey, AKeyIsNeverMadeOverDataSealedUnderAnother) {
    const std::string valid = base64_encode(ByteView(pattern(32)));
    const std::string other = base64_encode(ByteView(pattern(33)).subspan(1));
    auto lasting = std::make_shared<platform::MemoryCredentialStore>();
    lasting->put(kVaultService, kVaultUser, valid);
    const Bytes sealed = Vault(lasting).seal(to_bytes("Identitaet"));
    struct Case {
        const char* name;
        std::optional<std::string> secret;  // none: missing
        bool expect_opens;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"5 bytes", base64_encode(ByteView(pattern(5))), false},
        {"no final '='", valid.substr(0, 43), false},
        {"another key", other, false},
        {"the key", valid, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto creds = std::make_shared<platform::MemoryCredentialStore>();
        if (c.secret) creds->put(kVaultService, kVaultUser, *c.secret);
        auto vault = std::make_shared<Vault>(creds, [&] { return std::vector<Bytes>{Bytes(5, 1), sealed}; });
        EXPECT_EQ(vault->unseal(sealed).has_value(), c.expect_opens);
        EXPECT_EQ(vault->is_ephemeral(), !c.expect_opens);
        EXPECT_EQ(creds->writes(), 0);
        EXPECT_EQ(creds->get(kVaultService, kVaultUser), c.secret);
        store::set_process_vault(vault);
        auto refused = seal_lasting(to_bytes("neu"));
        EXPECT_EQ(refused.has_value(), c.expect_opens);
        if (!c.expect_opens) {
            EXPECT_EQ(refused.error().code, "vault_ephemeral");
            EXPECT_NE(refused.error().message.find("nichts wird gespeichert"), std::string::npos);
            EXPECT_FALSE(vault->why_ephemeral().empty());
        }
    }
    // With nothing sealed, a missing key is made and kept as before.
    auto fresh = std::make_shared<platform::MemoryCredentialStore>();
    Vault made(fresh, [] { return std::vector<Bytes>{}; });
    EXPECT_FALSE(made.is_ephemeral());
    EXPECT_EQ(fresh->writes(), 1);
}

// Of two keys found (the file's first, the keyring's as the other), the one that opens the stored data
// serves; neither is changed.
TEST(VaultKey, OfTwoKeysTheOneThatOpensTheStoredDataWins) {
    const std::string keyring_key = base64_encode(ByteView(pattern(32)));
    auto keyring_creds = std::make_shared<platform::MemoryCredentialStore>();
    keyring_creds->put(kVaultService, kVaultUser, keyring_key);
    const Bytes sealed = Vault(keyring_creds).seal(to_bytes("alt"));

    struct BothKeys final : platform::CredentialStore {
        std::string file, keyring;
        platform::CredentialRead read(const std::string&, const std::string&) override {
            platform::CredentialRead r{platform::CredentialStatus::found, file, {}};
            r.others.push_back(keyring);
            return r;
        }
        Status write(const std::string&, const std::string&, const std::string&) override {
            ADD_FAILURE() << "no key is written";
            return ok();
        }
    };
    auto both = std::make_shared<BothKeys>();
    both->file = base64_encode(ByteView(pattern(33)).subspan(1));
    both->keyring = keyring_key;
    Vault vault(both, [&] { return std::vector<Bytes>{sealed}; });
    EXPECT_EQ(vault.unseal(sealed), to_bytes("alt"));
    EXPECT_FALSE(vault.is_ephemeral());
}

// Cached answers may be sealed under a key that served one run only: they tell nothing about the key
// of what is meant to last, so a store holding only them lets the key be made (or the found one serve).
TEST_F(StoreTest, OnlyWhatIsMeantToLastTellsTheKey) {
    cli("insert into cache(key, value, size, at) values('k', x'00112233445566778899aabbccddeeff00112233445566778899', 26, 1)");
    EXPECT_TRUE(store::sealed_samples(*store_).empty());
    cli("insert into certs(fingerprint, email, own, sealed) values('f', 'a@b.example', 1, x'0102030405')");
    auto samples = store::sealed_samples(*store_);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], (Bytes{1, 2, 3, 4, 5}));
}

// The session's credential store over a keyring stand-in that can be away, locked or answering: which
// store holds the vault's key, and that a stored key is never replaced on a start where the keyring
// cannot be asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/encoding.h"
#include "common/json.h"
#include "platform/credentials.h"
#include "store/vault.h"
#include "testkit.h"

namespace vn {
namespace {

using platform::CredentialStatus;

constexpr const char* kCredService = "Varnelo Mail";
constexpr const char* kCredUser = "Geraeteschluessel";

unsigned credential_mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

struct KeyringAndFolder {
    test::TempDir dir;
    std::shared_ptr<platform::MemoryCredentialStore> keyring = std::make_shared<platform::MemoryCredentialStore>();
    std::filesystem::path folder = dir / "config" / "com.varnelo.mail" / "credentials";

    // One start: a fresh store and vault over the same keyring and folder.
    std::shared_ptr<store::Vault> start() {
        return std::make_shared<store::Vault>(std::make_shared<platform::SessionCredentialStore>(keyring, folder));
    }
    json record() {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
        EXPECT_EQ(files.size(), 1u);
        if (files.empty()) return {};
        EXPECT_EQ(credential_mode(files.front()), 0600u);
        auto parsed = parse_json(test::read_file(files.front()));
        return parsed ? *parsed : json();
    }
};

TEST(SessionCredentials, WithoutAKeyringTheKeyLivesInAPrivateFileAndSaysSoOnce) {
    KeyringAndFolder f;
    f.keyring->set_unavailable(true);
    testing::internal::CaptureStderr();
    auto first = f.start();
    Bytes sealed = first->seal(as_bytes(std::string_view("geheim")));
    EXPECT_FALSE(first->is_ephemeral());
    auto second = f.start();  // the next start
    EXPECT_FALSE(second->is_ephemeral());
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second->unseal(sealed), std::optional<Bytes>(to_bytes("geheim")));
    EXPECT_NE(said.find("nur durch die Dateirechte geschuetzt"), std::string::npos) << said;
    EXPECT_EQ(said.find("Dateirechte"), said.rfind("Dateirechte")) << "said more than once: " << said;
    EXPECT_EQ(credential_mode(f.folder), 0700u);
    EXPECT_EQ(credential_mode(f.folder.parent_path()), 0700u);
    json record = f.record();
    EXPECT_EQ(record["keptIn"], "file");
    EXPECT_EQ(record["service"], kCredService);
    EXPECT_EQ(record["user"], kCredUser);
}

TEST(SessionCredentials, AFileKeyMovesToTheKeyringAndIsNeverReplacedWhileItIsLockedOrAway) {
    KeyringAndFolder f;
    f.keyring->set_unavailable(true);
    Bytes sealed = f.start()->seal(as_bytes(std::string_view("brief")));
    const std::string file_key = f.record()["secret"].get<std::string>();

    // The keyring answers: it takes the key over, the file keeps none.
    f.keyring->set_unavailable(false);
    auto moved = f.start();
    EXPECT_EQ(moved->unseal(sealed), std::optional<Bytes>(to_bytes("brief")));
    auto in_keyring = f.keyring->get(kCredService, kCredUser);
    ASSERT_TRUE(in_keyring);
    EXPECT_EQ(base64_encode(*in_keyring), file_key);
    EXPECT_EQ(f.record(), (json{{"keptIn", "keyring"}, {"service", kCredService}, {"user", kCredUser}}));

    // Locked, then away: each start runs on a key of its own and stores nothing.
    for (bool away : {false, true}) {
        f.keyring->fail_reads(!away);
        f.keyring->set_unavailable(away);
        auto blind = f.start();
        EXPECT_TRUE(blind->is_ephemeral()) << away;
        EXPECT_EQ(blind->unseal(sealed), std::nullopt) << away;
        f.keyring->fail_reads(false);
        f.keyring->set_unavailable(false);
        EXPECT_EQ(f.keyring->get(kCredService, kCredUser), in_keyring) << away;
        EXPECT_EQ(f.record()["keptIn"], "keyring") << away;
    }
    // Unlocked again: the same key.
    EXPECT_EQ(f.start()->unseal(sealed), std::optional<Bytes>(to_bytes("brief")));
}

TEST(SessionCredentials, AKeyringThatAnswersKeepsTheKeyAndAFileKeyBesideADifferentOneWins) {
    KeyringAndFolder f;
    auto first = f.start();
    Bytes sealed = first->seal(as_bytes(std::string_view("x")));
    ASSERT_TRUE(f.keyring->get(kCredService, kCredUser));
    EXPECT_EQ(f.record()["keptIn"], "keyring");

    // A key written to a file while the keyring was away, beside one the keyring still holds (the keyring
    // was away on the first start after an update): the file's is read, neither changes.
    KeyringAndFolder g;
    g.keyring->set_unavailable(true);
    Bytes in_file = g.start()->seal(as_bytes(std::string_view("neu")));
    const json file_record = g.record();
    g.keyring->set_unavailable(false);
    g.keyring->put(kCredService, kCredUser, *f.keyring->get(kCredService, kCredUser));
    testing::internal::CaptureStderr();
    auto both = g.start();  // the vault asks for its key at its first use
    EXPECT_EQ(both->unseal(in_file), std::optional<Bytes>(to_bytes("neu")));
    EXPECT_EQ(both->unseal(sealed), std::nullopt);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.record(), file_record);
    EXPECT_EQ(g.keyring->get(kCredService, kCredUser), f.keyring->get(kCredService, kCredUser));
    EXPECT_NE(said.find("verschiedene Schluessel"), std::string::npos) << said;

    // A record that is not this credential's is an error, never a missing key.
    KeyringAndFolder h;
    h.keyring->set_unavailable(true);
    (void)h.start()->is_ephemeral();
    for (const auto& e : std::filesystem::directory_iterator(h.folder)) test::write_file(e.path(), "{\"keptIn\":\"file\"}");
    EXPECT_EQ(platform::SessionCredentialStore(h.keyring, h.folder).read(kCredService, kCredUser).status,
              CredentialStatus::error);
}

// A keyring that answers but declines to take the key (its creation refused at the dialog) is recorded:
// the file serves, and later starts do not ask the keyring again. A key the keyring holds is never
// written over.
TEST(SessionCredentials, ADecliningKeyringIsAskedOnceAndAKeyringKeyIsNeverWrittenOver) {
    KeyringAndFolder f;
    f.keyring->fail_writes(true);
    Bytes sealed = f.start()->seal(as_bytes(std::string_view("einmal")));
    EXPECT_EQ(f.keyring->writes(), 1);
    json record = f.record();
    EXPECT_EQ(record["keptIn"], "file");
    EXPECT_EQ(record["keyring"], "refused");
    f.keyring->fail_writes(false);  // it would take it now, but nobody asks
    for (int start = 0; start < 2; ++start) {
        auto again = f.start();
        EXPECT_EQ(again->unseal(sealed), std::optional<Bytes>(to_bytes("einmal")));
        EXPECT_FALSE(again->is_ephemeral());
    }
    EXPECT_EQ(f.keyring->writes(), 1);
    EXPECT_EQ(f.record(), record);

    KeyringAndFolder g;
    (void)g.start()->is_ephemeral();
    const auto held = g.keyring->get(kCredService, kCredUser);
    ASSERT_TRUE(held);
    platform::SessionCredentialStore store(g.keyring, g.folder);
    EXPECT_FALSE(store.write(kCredService, kCredUser, "ein anderer"));
    g.keyring->fail_reads(true);  // locked: what it holds is unknown, so it is not written either
    EXPECT_FALSE(store.write(kCredService, kCredUser, "ein anderer"));
    g.keyring->fail_reads(false);
    EXPECT_EQ(g.keyring->get(kCredService, kCredUser), held);
}

// A record or folder that cannot be used is an error whose text names the path and what to do.
TEST(SessionCredentials, AnUnusableRecordIsAnErrorThatSaysWhereAndWhy) {
    KeyringAndFolder f;
    f.keyring->set_unavailable(true);
    (void)f.start()->is_ephemeral();
    std::filesystem::path file;
    for (const auto& e : std::filesystem::directory_iterator(f.folder)) file = e.path();
    const std::string good = test::read_file(file);
    const std::string secret = parse_json(good).value()["secret"];
    const std::string big(2 << 20, ' ');
    const std::vector<std::pair<const char*, std::string>> records = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not base64", R"({"service":"Varnelo Mail","user":"Geraeteschluessel","keptIn":"file","secret":"%%%"})"},
        {"unknown keptIn", R"({"service":"Varnelo Mail","user":"Geraeteschluessel","keptIn":"cloud"})"},
        {"another credential's", R"({"service":"X","user":"Geraeteschluessel","keptIn":"keyring"})"},
        {"repeated members", R"({"service":"Varnelo Mail","user":"Geraeteschluessel","keptIn":"keyring","keptIn":"file","secret":")" + secret + "\"}"},
        {"2 MiB", big + good},
    };
    for (const auto& [name, text] : records) {
        SCOPED_TRACE(name);
        test::write_file(file, text);
        auto read = platform::SessionCredentialStore(f.keyring, f.folder).read(kCredService, kCredUser);
        EXPECT_EQ(read.status, CredentialStatus::error);
        EXPECT_NE(read.error.find(file.string()), std::string::npos) << read.error;
        EXPECT_NE(read.error.find("entfernen"), std::string::npos) << read.error;
        EXPECT_EQ(test::read_file(file), text);
    }
}

}  // namespace
}  // namespace vn

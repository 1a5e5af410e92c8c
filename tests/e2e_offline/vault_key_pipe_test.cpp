// The vault's key through every state of the desktop's keyring, in the real program over its pipe: an
// identity imported once is there again after each restart, whatever the keyring did in between, and
// no import is answered ok that a restart would lose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "../secure/certs/fixtures.h"
#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {


struct VaultKeyHome {
    ProgramHome home;
    std::filesystem::path keyring_root = home.root / "keyring";
    std::unique_ptr<KeyringSession> keyring;

    VaultKeyHome() { home.stderr_file = (home.root / "stderr.log").string(); }
    std::filesystem::path credentials() const { return home.root / "config" / "com.varnelo.mail" / "credentials"; }
    // The one record of the credential folder.
    std::filesystem::path record() const {
        std::filesystem::path found;
        for (const auto& e : std::filesystem::directory_iterator(credentials())) found = e.path();
        return found;
    }
    void keyring_up(bool unlocked = true) {
        keyring.reset();
        std::filesystem::remove(keyring_root / "bus");
        keyring = std::make_unique<KeyringSession>(keyring_root, unlocked);
        ASSERT_TRUE(keyring->ok()) << keyring->error();
        home.bus = keyring->address();
    }
    void keyring_down() {
        keyring.reset();
        home.bus = "disabled:";
    }
    // What the program said on standard error since the last call.
    std::string said() {
        std::string all = std::filesystem::exists(home.stderr_file) ? read_file(home.stderr_file) : "";
        std::filesystem::remove(home.stderr_file);
        return all;
    }
};

json vault_command(PipeProgram& program, const std::string& path, const json& body) {
    auto r = program.request("POST", path, page_headers(), dump_json(body));
    EXPECT_EQ(r.status, 200) << path;
    return parse_json(r.body).value_or(json("unparsable"));
}

json import_identity(PipeProgram& program) {
    return vault_command(program, "/app/certs/import",
                         {{"p12", base64_encode(fixture("chain.p12"))}, {"password", "p12-Secret"}});
}

std::size_t listed_identities(PipeProgram& program) {
    return vault_command(program, "/app/certs/list", json::object())["certificates"].size();
}

// One start that stores an identity.
void start_and_import(VaultKeyHome& h) {
    PipeProgram program(h.home);
    ASSERT_TRUE(program.ready());
    ASSERT_EQ(import_identity(program)["ok"], true);
    EXPECT_EQ(program.quit(), 0);
}

// One start on which the key cannot be had: nothing stored is shown, an import is refused in words, and
// standard error says why; `during` runs while the program runs.
void start_without_the_key(VaultKeyHome& h, const std::string& reason, const std::function<void()>& during = {}) {
    SCOPED_TRACE(reason);
    {
        PipeProgram program(h.home);
        ASSERT_TRUE(program.ready());
        EXPECT_EQ(listed_identities(program), 0u);
        json refused = import_identity(program);
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"], "vault_ephemeral") << refused.dump();
        EXPECT_NE(refused.value("message", "").find("nichts wird gespeichert"), std::string::npos) << refused.dump();
        if (during) during();
        // The key is decided once per run: a keyring that comes back now changes nothing in this run.
        EXPECT_EQ(import_identity(program)["ok"], false);
        EXPECT_EQ(program.quit(), 0);
    }
    std::string said = h.said();
    EXPECT_NE(said.find("koennen in diesem Lauf nicht geoeffnet werden"), std::string::npos) << said;
    EXPECT_EQ(said.find("koennen in diesem Lauf"), said.rfind("koennen in diesem Lauf")) << "said more than once: " << said;
    if (!reason.empty()) {
        EXPECT_NE(said.find(reason), std::string::npos) << said;
    }
}

// One start that finds what was stored: exactly one identity.
void start_and_find_it(VaultKeyHome& h) {
    PipeProgram program(h.home);
    ASSERT_TRUE(program.ready());
    EXPECT_EQ(listed_identities(program), 1u);
    EXPECT_EQ(program.quit(), 0);
    EXPECT_EQ(h.said().find("nicht geoeffnet"), std::string::npos);
}

TEST(VaultKeyPipe, ALockedKeyringIsNeverReadAsAnEmptyOne) {
    VaultKeyHome h;
    h.keyring_up();
    start_and_import(h);
    // A login that did not unlock the keyring: the daemon starts locked.
    h.keyring_up(false);
    start_without_the_key(h, "gesperrt", [&] { EXPECT_EQ(h.keyring->unlock(), ""); });
    // Unlocked during that run: the next start has the key and the identity.
    start_and_find_it(h);
    auto record = parse_json(read_file(h.record()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("keptIn", ""), "keyring");
}

TEST(VaultKeyPipe, AKeyringAwayForOneStartAndAnOlderInstallWithoutARecordLoseNothing) {
    VaultKeyHome h;
    h.keyring_up();
    start_and_import(h);
    h.keyring_down();
    start_without_the_key(h, "");
    h.keyring_up();
    start_and_find_it(h);

    // An installation from before the records: the key is the keyring's, the folder knows nothing, and
    // the first start after the update finds no keyring. No key is made, in a file or anywhere.
    std::filesystem::remove_all(h.credentials());
    h.keyring_down();
    start_without_the_key(h, "fehlt");
    EXPECT_FALSE(std::filesystem::exists(h.credentials()) && !std::filesystem::is_empty(h.credentials()));
    h.keyring_up();
    start_and_find_it(h);
    start_and_find_it(h);
}

TEST(VaultKeyPipe, AnEmptyKeyringInPlaceOfTheOldOneMakesNoNewKey) {
    VaultKeyHome h;
    h.keyring_up();
    start_and_import(h);
    h.keyring_down();
    std::filesystem::rename(h.keyring_root / "keyring-data", h.home.root / "keyring-data-kept");
    h.keyring_up();  // a new, empty login keyring
    start_without_the_key(h, "fehlt");
    h.keyring_down();
    std::filesystem::remove_all(h.keyring_root / "keyring-data");
    std::filesystem::rename(h.home.root / "keyring-data-kept", h.keyring_root / "keyring-data");
    h.keyring_up();
    start_and_find_it(h);
}

// No login keyring yet, and its creation declined (the prompt cancelled): the key goes to the layer's
// file, the record says the keyring declined, and later starts do not ask it again.
TEST(VaultKeyPipe, AKeyringThatDeclinesIsAskedOnce) {
    VaultKeyHome h;
    h.keyring_up(false);
    start_and_import(h);
    auto record = parse_json(read_file(h.record()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("keptIn", ""), "file");
    EXPECT_EQ(record->value("keyring", ""), "refused");
    const std::string kept = read_file(h.record());
    h.keyring_up(false);
    start_and_find_it(h);
    EXPECT_EQ(read_file(h.record()), kept);
    EXPECT_FALSE(std::filesystem::exists(h.keyring_root / "keyring-data" / "keyrings" / "login.keyring"));
}

// Without any keyring the key lives in the layer's file. Each way that file or its folder can be unusable
// is named on standard error with the path; nothing is written, and once it is put right the identity
// is there.
// The table runs in three parts (every third case), each a program home of its own, so that no part
// runs long.
void spoil_record_or_folder(std::size_t part) {
    VaultKeyHome h;
    start_and_import(h);
    const auto folder = h.credentials();
    const auto file = h.record();
    const std::string good = read_file(file);
    const std::string secret = parse_json(good).value()["secret"];
    auto record_text = [&](const std::string& text) {
        return std::pair<std::function<void()>, std::function<void()>>{[=] { write_file(file, text); },
                                                                        [=] { write_file(file, good); }};
    };
    const auto aside = h.home.root / "aside";
    struct Case {
        const char* name;
        std::function<void()> spoil, mend;
    };
    std::vector<Case> cases = {
        {"folder a link", [&] { std::filesystem::rename(folder, aside); std::filesystem::create_directory_symlink(aside, folder); },
         [&] { std::filesystem::remove(folder); std::filesystem::rename(aside, folder); }},
        {"folder 0777", [&] { ::chmod(folder.c_str(), 0777); }, [&] { ::chmod(folder.c_str(), 0700); }},
        {"record a link", [&] { std::filesystem::rename(file, aside); std::filesystem::create_symlink(aside, file); },
         [&] { std::filesystem::remove(file); std::filesystem::rename(aside, file); }},
    };
    const std::pair<const char*, std::string> texts[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not base64", R"({"service":"Varnelo Mail","user":"Geraeteschluessel","keptIn":"file","secret":"%%%"})"},
        {"unknown keptIn", R"({"service":"Varnelo Mail","user":"Geraeteschluessel","keptIn":"cloud","secret":")" + secret + "\"}"},
        {"another credential's", R"({"service":"Andere","user":"Geraeteschluessel","keptIn":"file","secret":")" + secret + "\"}"},
        {"repeated members", R"({"service":"Varnelo Mail","user":"Geraeteschluessel","keptIn":"file","keptIn":"file","secret":")" + secret + "\"}"},
        {"2 MiB", std::string(2 << 20, ' ') + good},
        // Of valid form, but a 5-byte secret: never replaced by a new key.
        {"5-byte secret", R"({"keptIn":"file","secret":"AQIDBAU=","service":"Varnelo Mail","user":"Geraeteschluessel"})"},
    };
    // Only root can give the folder to another user.
    if (::geteuid() == 0)
        cases.push_back({"folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
                         [&] { ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0); }});
    for (const auto& [name, text] : texts) {
        auto [spoil, mend] = record_text(text);
        cases.push_back({name, spoil, mend});
    }
    for (std::size_t i = part; i < cases.size(); i += 3) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        c.spoil();
        // A record of valid form whose key is too short is named as a key that does not open the data;
        // every other case names the folder or record and what is wrong.
        const bool five = std::string(c.name) == "5-byte secret";
        start_without_the_key(h, five ? "oeffnet die gespeicherten Daten nicht" : folder.string());
        c.mend();
        EXPECT_EQ(read_file(file), good);
    }
    start_and_find_it(h);
}

TEST(VaultKeyPipe, AnUnusableRecordOrFolderIsNamedAndNothingIsAcknowledgedFirstPart) { spoil_record_or_folder(0); }
TEST(VaultKeyPipe, AnUnusableRecordOrFolderIsNamedAndNothingIsAcknowledgedSecondPart) { spoil_record_or_folder(1); }
TEST(VaultKeyPipe, AnUnusableRecordOrFolderIsNamedAndNothingIsAcknowledgedThirdPart) { spoil_record_or_folder(2); }

}  // namespace
}  // namespace vn::test

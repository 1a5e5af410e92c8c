// The vault key in a real Secret Service: gnome-keyring in a D-Bus session of its own, with a fresh
// home folder. The parent test starts the session and runs the steps as child processes of this
// program, each a start of the program as far as the vault is concerned.
#include <cstdlib>

#include "store/vault.h"
#include "testkit.h"
#include <gtest/gtest.h>

using namespace vn;
using namespace vn::test;

namespace {

// One shell script drives the check: it starts the daemon, runs this program four times with a
// step name and the shared directory in the environment, and prints what it finds as NAME=value
// lines. KeyringChild.Step is the child side and picks its assertions by the step name; the parent
// reads the printed lines with value_of. The order counts, as the first step stores the key and
// leaves the sealed file that the three later steps try to open.
const char* kScript = R"SH(
set -u
T="$1"; EXE="$2"
export HOME="$T" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run" XDG_CACHE_HOME="$T/cache"
# The children are started programs: leaks of the D-Bus library's singletons are not theirs to report.
export ASAN_OPTIONS="detect_leaks=0"
printf pruefung | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 10
# The daemon may return before it owns its name; a step started earlier would have the bus start another.
owned() { dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; }
n=0; until owned; do n=$((n + 1)); [ "$n" -gt 300 ] && exit 11; sleep 0.1; done
PID=$(dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | sed -n 's/.*uint32 //p')
step() { VARNELO_KEYRING_STEP="$1" VARNELO_KEYRING_DIR="$T" "$EXE" --gtest_filter=KeyringChild.Step >"$T/$1.log" 2>&1 \
         || { echo "STEP-FAILED $1"; cat "$T/$1.log"; }; }
look() { secret-tool lookup service "Varnelo Mail" user Geraeteschluessel; }
step first
echo "KEY1=$(look)"
step again
echo "KEY2=$(look)"
cp "$T/data/keyrings/login.keyring" "$T/before"
DBUS_SESSION_BUS_ADDRESS="unix:path=$T/no-bus" step unreachable
echo "KEY3=$(look)"
dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
locked() { dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets/collection/login \
           org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null \
           | grep -q 'boolean true'; }
n=0; until locked; do n=$((n + 1)); [ "$n" -gt 300 ] && exit 12; sleep 0.1; done
step locked
cmp -s "$T/before" "$T/data/keyrings/login.keyring" && echo "FILE=unchanged"
[ -n "$PID" ] && kill "$PID"
exit 0
)SH";

std::string value_of(const std::string& out, const std::string& name) {
    auto at = out.find(name + "=");
    if (at == std::string::npos) return "<none>";
    auto start = at + name.size() + 1;
    // Without a closing newline the length is larger than the rest, and substr stops at the end of
    // the text.
    return out.substr(start, out.find('\n', start) - start);
}

}  // namespace

TEST(KeyringChild, Step) {
    const char* step = std::getenv("VARNELO_KEYRING_STEP");
    const char* dir = std::getenv("VARNELO_KEYRING_DIR");
    if (!step || !dir) GTEST_SKIP() << "runs only inside the keyring test's session";
    std::filesystem::path sealed_file = std::filesystem::path(dir) / "sealed";
    // Built after the skip, so an ordinary run of all tests does not touch the user's own keyring.
    store::Vault vault(platform::make_secret_service_credential_store());
    std::string s = step;
    if (s == "first") {
        EXPECT_FALSE(vault.is_ephemeral());
        auto sealed = vault.seal(to_bytes("Inhalt"));
        write_file(sealed_file, to_string(sealed));
    } else if (s == "again") {
        EXPECT_FALSE(vault.is_ephemeral());
        EXPECT_EQ(vault.unseal(to_bytes(read_file(sealed_file))), to_bytes("Inhalt"));
    } else {
        // No Secret Service on the bus, or the credential locked: a key for this run only.
        EXPECT_TRUE(vault.is_ephemeral());
        EXPECT_FALSE(vault.unseal(to_bytes(read_file(sealed_file))));
    }
}

TEST(Keyring, KeyIsStoredOnceAndNeverReplacedWhenUnreadable) {
    TempDir t;
    for (const char* d : {"data", "config", "run", "cache"}) std::filesystem::create_directories(t / d);
    std::filesystem::permissions(t / "run", std::filesystem::perms::owner_all);
    // Resolved here, because inside the script /proc/self/exe would name the shell.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The word after the script becomes $0, which makes the directory $1 and this program $2.
    auto r = run_process({"dbus-run-session", "--", "sh", "-c", kScript, "sh", t.path().string(), self});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // A failing step does not stop the script, which still exits with 0, so its mark has to be
    // looked for in the output.
    EXPECT_EQ(r.out.find("STEP-FAILED"), std::string::npos) << r.out;
    auto key = value_of(r.out, "KEY1");
    // 32 bytes in padded base64 make 44 characters, the last of them a '='.
    EXPECT_EQ(key.size(), 44u) << r.out;
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(value_of(r.out, "KEY2"), key);
    EXPECT_EQ(value_of(r.out, "KEY3"), key);
    // A locked collection cannot be asked for its key, so the keyring file is compared with the
    // copy made before the unreachable and locked steps.
    EXPECT_EQ(value_of(r.out, "FILE"), "unchanged") << r.out;
}

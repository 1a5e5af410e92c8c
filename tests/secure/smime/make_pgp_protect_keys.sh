#!/bin/bash
# Makes the OpenPGP keys of the protection tests with the gpg command line into the GNUPGHOME $1, with
# each key's armored export and its key ids (primary first, then the subkeys in order, one per line).
#   sam: primary that signs (password "pw-sam"), an RSA subkey flagged for signing only, then an
#        encryption subkey
#   ria: encryption subkeys revoked, expiring in a day (both an hour old), never expiring (made now, so
#        the newest: a choice by age would take it)
#   tia: encryption subkeys revoked, expiring in a day
#   pat: an RSA primary that could encrypt, without subkeys
#   nia: an ECDSA P-384 primary, which signs with SHA-384
#   cora: a primary that only certifies (password "pw-cora"), two signing subkeys (an hour old, new),
#         an encryption subkey
#   olga: a primary that only certifies, its one signing subkey expired, an encryption subkey
#   ula: made by sq with its defaults (a certify-only primary; signing, authentication and encryption
#        subkeys; no password), imported here for its ids
set -euo pipefail
export GNUPGHOME=$1
mkdir -p -m 700 "$GNUPGHOME"
cd "$GNUPGHOME"
# The agent's passphrase hash would be calibrated to 100 ms of its time for every key it protects, far
# longer on a loaded test machine; test keys need no such cost.
printf 'allow-loopback-pinentry\ns2k-count 65536\n' > gpg-agent.conf
g() { gpg --batch --quiet --pinentry-mode loopback "$@" 2>/dev/null; }
fpr() { gpg --list-keys --with-colons "$1@example.org" 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'; }
revoke_first_subkey() {
    printf 'key 1\nrevkey\ny\n0\n\ny\nsave\n' | g --passphrase "" --command-fd 0 --edit-key "$(fpr "$1")" >/dev/null
}

g --passphrase pw-sam --quick-gen-key "Sam <sam@example.org>" ed25519 sign,cert never
g --passphrase pw-sam --quick-add-key "$(fpr sam)" rsa2048 sign never
g --passphrase pw-sam --quick-add-key "$(fpr sam)" cv25519 encr never
hour_ago=$(($(date +%s) - 3600))
for who in ria tia; do
    g --faked-system-time $hour_ago --passphrase "" --quick-gen-key "${who^} <$who@example.org>" ed25519 sign,cert never
    g --faked-system-time $hour_ago --passphrase "" --quick-add-key "$(fpr $who)" cv25519 encr never
    g --faked-system-time $hour_ago --passphrase "" --quick-add-key "$(fpr $who)" cv25519 encr 1d
    revoke_first_subkey $who
done
g --passphrase "" --quick-add-key "$(fpr ria)" cv25519 encr never
g --passphrase "" --quick-gen-key "Pat <pat@example.org>" rsa2048 sign,encr never
g --passphrase "" --quick-gen-key "Nia <nia@example.org>" nistp384 sign,cert never
g --faked-system-time $hour_ago --passphrase pw-cora --quick-gen-key "Cora <cora@example.org>" ed25519 cert never
g --faked-system-time $hour_ago --passphrase pw-cora --quick-add-key "$(fpr cora)" ed25519 sign never
g --passphrase pw-cora --quick-add-key "$(fpr cora)" ed25519 sign never
g --passphrase pw-cora --quick-add-key "$(fpr cora)" cv25519 encr never
days_ago=$(($(date +%s) - 3 * 86400))
g --faked-system-time $days_ago --passphrase "" --quick-gen-key "Olga <olga@example.org>" ed25519 cert never
g --faked-system-time $days_ago --passphrase "" --quick-add-key "$(fpr olga)" ed25519 sign 1d
g --passphrase "" --quick-add-key "$(fpr olga)" cv25519 encr never
sq key generate --userid "Ula <ula@example.org>" --export ula.sec.asc
g --import ula.sec.asc

for who in sam ria tia pat nia cora olga ula; do
    g --armor --export "$who@example.org" > "$who.pub.asc"
    gpg --list-keys --with-colons "$who@example.org" 2>/dev/null | awk -F: '/^(pub|sub)/ { print $5 }' > "$who.ids"
done
g --passphrase pw-sam --armor --export-secret-keys sam@example.org > sam.sec.asc
g --passphrase "" --armor --export-secret-keys nia@example.org > nia.sec.asc
g --passphrase pw-cora --armor --export-secret-keys cora@example.org > cora.sec.asc
g --passphrase "" --armor --export-secret-keys olga@example.org > olga.sec.asc
gpgconf --kill gpg-agent

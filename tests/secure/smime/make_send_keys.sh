#!/bin/bash
# Makes the OpenPGP keys of the sending tests with the gpg command line into the folder $1: pia, quinn
# and rex, each an Ed25519 primary key that signs with a Curve25519 subkey that encrypts (the primary is
# never encrypted to), password "pw-<name>", exported as <name>.sec.asc and <name>.pub.asc; and
# "only-<name>", a gpg home that holds that one secret key.
set -euo pipefail
export GNUPGHOME="$1"
cd "$1"
chmod 700 .
# The agent's passphrase hash would be calibrated to 100 ms of its time for every key it protects, far
# longer on a loaded test machine; test keys need no such cost.
echo s2k-count 65536 > gpg-agent.conf
g() { gpg --batch --quiet --no-tty --pinentry-mode loopback "$@"; }
for who in pia quinn rex; do
    g --passphrase "pw-$who" --quick-gen-key "${who^} <$who@example.org>" ed25519 sign never
    fpr=$(gpg --batch --list-keys --with-colons "$who@example.org" | awk -F: '/^fpr/ {print $10; exit}')
    g --passphrase "pw-$who" --quick-add-key "$fpr" cv25519 encr never
    g --passphrase "pw-$who" --armor --export-secret-keys "$who@example.org" > "$who.sec.asc"
    g --armor --export "$who@example.org" > "$who.pub.asc"
done
gpgconf --kill gpg-agent
for who in pia quinn rex; do
    mkdir -m 700 "only-$who"
    cp gpg-agent.conf "only-$who/"
    GNUPGHOME="$1/only-$who" g --passphrase "pw-$who" --import "$who.sec.asc"
    GNUPGHOME="$1/only-$who" gpgconf --kill gpg-agent
done

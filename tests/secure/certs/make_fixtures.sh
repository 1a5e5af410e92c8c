#!/bin/bash
# Makes the certificate, PKCS#12, revocation-list and OpenPGP fixtures of the certificate tests into the
# folder $1 with the openssl and gpg command lines. Only the 8192-bit RSA key is committed (data/), since
# generating it takes half a minute. The distribution points name http://crl.test/, which the tests map to
# their loopback server.
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
data=$here/data
. "$here/../crl_authority.sh"
mkdir -p "$out"
cd "$out"

key_ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key_rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$1" 2>/dev/null; }
ext() { printf '%s\n' "$@" > "$EXTFILE"; }
EXTFILE=ext.cnf

ca_ext=(basicConstraints=critical,CA:TRUE keyUsage=critical,keyCertSign,cRLSign subjectKeyIdentifier=hash)

# Root (RSA 2048) and intermediate (EC P-256), both valid for ten years.
key_rsa root.key 2048
openssl req -x509 -new -key root.key -sha256 -days 3650 -subj "/C=DE/O=Fixture Trust/CN=Fixture Root" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem
key_ec inter.key
openssl req -new -key inter.key -subj "/C=DE/O=Fixture Trust/CN=Fixture Intermediate" -out inter.csr
ext "${ca_ext[@]}"
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -sha256 -days 3650 -extfile ext.cnf -out inter.pem 2>/dev/null

# End entities below the intermediate: name pattern, extensions.
leaf() {  # name issuer issuer-key key-kind subject digest extensions...
    local name=$1 issuer=$2 issuer_key=$3 kind=$4 subject=$5 digest=$6
    shift 6
    case $kind in
    ec) key_ec "$name.key" ;;
    rsa*) key_rsa "$name.key" "${kind#rsa}" ;;
    esac
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
    ext "$@"
    openssl x509 -req -in "$name.csr" -CA "$issuer" -CAkey "$issuer_key" -set_serial "0x$(openssl rand -hex 8)" \
        $digest -days 3650 -extfile ext.cnf -out "$name.pem" 2>/dev/null
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}
dp=crlDistributionPoints=URI:ldap://crl.test/inter,URI:http://crl.test/inter.crl,URI:http://crl.test/inter.crl
leaf alice inter.pem inter.key ec "/CN=Alice Example/emailAddress=alice@subject.example" -sha256 \
    subjectAltName=email:Alice@Example.org extendedKeyUsage=emailProtection keyUsage=digitalSignature "$dp"
leaf noeku inter.pem inter.key ec "/CN=No Usage/emailAddress=NoUsage@Example.org" -sha256 \
    crlDistributionPoints=URI:HTTP://crl.test/caps.crl,URI:https://crl.test/b.crl
leaf tlsonly inter.pem inter.key ec "/CN=TLS only" -sha256 extendedKeyUsage=clientAuth "$dp"
# Without a subjectAltName: a common name that reads like a further member once its "," is unescaped,
# after the real emailAddress (first in the DER, so last in the text), and with no emailAddress at all.
leaf spoofed inter.pem inter.key ec "/emailAddress=Mallory@Example.org/CN=Mallory,EMAILADDRESS=ceo@example.org" -sha256
leaf spoofonly inter.pem inter.key ec "/CN=Mallory,EMAILADDRESS=ceo@example.org" -sha256
leaf revoked inter.pem inter.key ec "/CN=Revoked" -sha256 extendedKeyUsage=emailProtection "$dp"
leaf sha1 root.pem root.key ec "/CN=SHA-1 signed" -sha1
leaf pss root.pem root.key ec "/CN=PSS signed" "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"
leaf pss20 root.pem root.key ec "/CN=PSS short salt" "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20"
leaf rsa4096 root.pem root.key rsa4096 "/CN=RSA 4096" -sha384
openssl x509 -in inter.pem -outform DER -out inter.der
openssl x509 -in root.pem -outform DER -out root.der

# An intermediate for TLS servers only, and one whose key is too small or at the upper limit.
sub_ca() {  # name key-file eku...
    local name=$1 key=$2
    shift 2
    openssl req -new -key "$key" -subj "/O=Fixture Trust/CN=$name" -out "$name.csr" 2>/dev/null
    ext "${ca_ext[@]}" "$@"
    openssl x509 -req -in "$name.csr" -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" -sha256 \
        -days 3650 -extfile ext.cnf -out "$name.pem" 2>/dev/null
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}
key_ec tlsca.key
sub_ca tlsca tlsca.key extendedKeyUsage=serverAuth
leaf undertls tlsca.pem tlsca.key ec "/CN=Below TLS CA" -sha256 extendedKeyUsage=emailProtection
key_rsa rsa1024ca.key 1024
sub_ca rsa1024ca rsa1024ca.key
leaf under1024 rsa1024ca.pem rsa1024ca.key ec "/CN=Below RSA 1024" -sha256
cp "$data/rsa8192.key" rsa8192ca.key
sub_ca rsa8192ca rsa8192ca.key
leaf under8192 rsa8192ca.pem rsa8192ca.key ec "/CN=Below RSA 8192" -sha512

# Revocation lists of the intermediate: one naming "revoked", one naming nothing; and one of the root.
crl_authority ca inter.pem inter.key 1
openssl ca -config ca.cnf -gencrl -out good.crl.pem 2>/dev/null
openssl ca -config ca.cnf -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -gencrl -out inter.crl.pem 2>/dev/null
openssl crl -in inter.crl.pem -outform DER -out inter.crl
openssl crl -in good.crl.pem -outform DER -out good.crl
sed 's/$/\r/' inter.crl.pem > inter.crl.crlf.pem
crl_authority rootca root.pem root.key 1
openssl ca -config rootca.cnf -gencrl -out root.crl.pem 2>/dev/null
openssl crl -in root.crl.pem -outform DER -out root.crl

# PKCS#12 files of alice.
cat inter.pem root.pem > chain.pem
openssl pkcs12 -export -inkey alice.key -in alice.pem -certfile chain.pem -name "alice" -passout pass:p12-Secret -out chain.p12
openssl pkcs12 -export -legacy -inkey alice.key -in alice.pem -certfile chain.pem -passout pass:p12-Secret -out legacy.p12
openssl pkcs12 -export -inkey alice.key -in alice.pem -passout pass: -out nochain.p12
openssl pkcs12 -export -nokeys -in alice.pem -certfile chain.pem -passout pass:p12-Secret -out nokeys.p12
# Key and certificate unrelated by localKeyId: the certificate comes as a CA certificate.
openssl pkcs12 -export -nocerts -inkey alice.key -certfile alice.pem -passout pass:p12-Secret -out nokeyid.p12 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in alice.key -outform DER -out alice.p8
# Iteration counts of 2^31-1 (the files otherwise as openssl writes them): in the MAC, in the PBES2
# parameters of a file without MAC, in the PKCS#12 scheme's of a legacy one; and a file NSS wrote.
big=2147483647
openssl pkcs12 -export -iter 2049 -inkey alice.key -in alice.pem -passout pass:p12-Secret -out iter.p12
python3 "$here/patch_iterations.py" iter.p12 iter_mac.p12 2049 $big mac
python3 "$here/patch_iterations.py" iter.p12 iter_nomac.p12 2049 2049 encryption
python3 "$here/patch_iterations.py" iter.p12 iter_pbkdf2.p12 2049 $big encryption
openssl pkcs12 -export -certpbe NONE -iter 2049 -inkey alice.key -in alice.pem -passout pass:p12-Secret -out iter_plain.p12
python3 "$here/patch_iterations.py" iter_plain.p12 iter_keybag.p12 2049 $big encryption
openssl pkcs12 -export -legacy -iter 2049 -inkey alice.key -in alice.pem -passout pass:p12-Secret -out iter_legacy0.p12
python3 "$here/patch_iterations.py" iter_legacy0.p12 iter_legacy.p12 2049 $big encryption
mkdir -p nss
certutil -N -d sql:nss --empty-password
pk12util -i chain.p12 -d sql:nss -W p12-Secret >/dev/null
pk12util -o nss.p12 -n alice -d sql:nss -W p12-Secret >/dev/null

# OpenPGP keys.
export GNUPGHOME=$out/gnupg
mkdir -p "$GNUPGHOME" && chmod 700 "$GNUPGHOME"
# The agent's passphrase hash would be calibrated to 100 ms of its time for every key it protects, far
# longer on a loaded test machine; test keys need no such cost.
echo s2k-count 65536 > "$GNUPGHOME/gpg-agent.conf"
g() { gpg --batch --quiet --no-tty --pinentry-mode loopback "$@" 2>/dev/null; }
g --passphrase 'pgp-Secret' --quick-gen-key "Bob Example <Bob@Example.org>" ed25519 sign 0
bob=$(gpg --batch --list-keys --with-colons "Bob@Example.org" 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
g --passphrase 'pgp-Secret' --quick-add-key "$bob" cv25519 encr 0
g --passphrase 'pgp-Secret' --armor --export-secret-keys "$bob" > bob.sec.asc
g --armor --export "$bob" > bob.pub.asc
echo "$bob" > bob.fpr
g --passphrase '' --quick-gen-key "carol@example.org" ed25519 sign 0
carol=$(gpg --batch --list-keys --with-colons "carol@example.org" 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
g --passphrase '' --armor --export-secret-keys "$carol" > carol.sec.asc
# Erin: a secret key without any user id.
g --passphrase '' --quick-gen-key "erin@example.org" ed25519 sign 0
erin=$(gpg --batch --list-keys --with-colons "erin@example.org" 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
g --passphrase '' --export-secret-keys "$erin" | python3 "$here/strip_user_ids.py" PRIVATE > erin.sec.asc
# Dave: one subkey that expired, one that was revoked.
g --passphrase '' --faked-system-time 20190101T000000 --quick-gen-key "Dave <dave@example.org>" ed25519 sign 0
dave=$(gpg --batch --list-keys --with-colons "dave@example.org" 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
g --passphrase '' --faked-system-time 20200101T000000 --quick-add-key "$dave" cv25519 encr 1d
g --passphrase '' --quick-add-key "$dave" cv25519 encr 0
printf 'key 2\nrevkey\ny\n0\n\ny\nsave\n' | gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' \
    --command-fd 0 --edit-key "$dave" 2>/dev/null || true
g --passphrase '' --armor --export-secret-keys "$dave" > dave.sec.asc
# Olaf: a primary that only certifies, its one signing subkey expired, an encryption subkey.
g --passphrase '' --faked-system-time 20200101T000000 --quick-gen-key "Olaf <olaf@example.org>" ed25519 cert 0
olaf=$(gpg --batch --list-keys --with-colons "olaf@example.org" 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}')
g --passphrase '' --faked-system-time 20200101T000000 --quick-add-key "$olaf" ed25519 sign 1d
g --passphrase '' --quick-add-key "$olaf" cv25519 encr 0
g --passphrase '' --armor --export-secret-keys "$olaf" > olaf.sec.asc
# Nina: made by sq without any signing-capable key (a certify-only primary and an encryption subkey).
sq key generate --userid "Nina <nina@example.org>" --cannot-sign --export nina.sec.asc
gpgconf --kill gpg-agent 2>/dev/null || true
echo done > complete

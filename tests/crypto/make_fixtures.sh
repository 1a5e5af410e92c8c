#!/usr/bin/env bash
# Makes the CMS fixtures of the crypto tests with two independent producers, the openssl command line
# and gpgsm, and writes them to data/. The output is committed (the 8192-bit key alone takes a while);
# run again only to change the fixtures: every key, certificate and message is new each time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/data"
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"
cd "$work"

# The signed and encrypted MIME entity: CRLF lines, as a message carries it.
printf 'Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHallo Anna,\r\nder Bericht liegt bei. Gr\xc3\xbc\xc3\x9fe\r\n' >"$out/content.txt"

cat >ca.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
cat >ext.cnf <<'CNF'
[user]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = email:${ENV::EMAIL}
CNF

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key
openssl req -new -x509 -key ca.key -subj "/C=DE/O=Varnelo Test/CN=Test CA" -days 7300 -sha256 \
  -extensions ca -config ca.cnf -out ca.pem

serial=100
# user NAME EMAIL KEYOPTS...: a key and a certificate issued by the test CA.
user() {
  local name=$1 email=$2
  shift 2
  openssl genpkey -quiet "$@" -out "$name.key"
  openssl req -new -key "$name.key" -subj "/C=DE/O=Varnelo Test/CN=$name/emailAddress=$email" -out "$name.csr"
  serial=$((serial + 1))
  EMAIL=$email openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "$serial" -days 7300 -sha256 \
    -extfile ext.cnf -extensions user -out "$name.pem"
  openssl x509 -in "$name.pem" -outform DER -out "$out/$name.crt"
  openssl pkcs8 -topk8 -nocrypt -in "$name.key" -outform DER -out "$out/$name.p8"
}
user anna anna@example.org -algorithm RSA -pkeyopt rsa_keygen_bits:2048
user bert bert@example.org -algorithm RSA -pkeyopt rsa_keygen_bits:2048
user carl carl@example.org -algorithm RSA -pkeyopt rsa_keygen_bits:3072
user dora dora@example.org -algorithm RSA -pkeyopt rsa_keygen_bits:2048
user elli elli@example.org -algorithm EC -pkeyopt ec_paramgen_curve:P-256
user gross gross@example.org -algorithm RSA -pkeyopt rsa_keygen_bits:8192
openssl x509 -in ca.pem -outform DER -out "$out/ca.crt"

content="$out/content.txt"
# sign OUT SIGNER OPTIONS...: a detached signature, DER unless the options stream it.
sign() {
  local file=$1 signer=$2
  shift 2
  openssl cms -sign -binary -in "$content" -signer "$signer.pem" -inkey "$signer.key" -outform DER -out "$out/$file" "$@"
}
for md in sha1 sha256 sha384 sha512; do sign "sign_$md.der" anna -md "$md"; done
# Streamed: indefinite lengths, the content inside in constructed pieces; tamper.py cuts the content out.
sign sign_stream.der anna -md sha256 -stream
sign sign_noattr.der anna -noattr
sign sign_nodetach.der anna -nodetach
sign sign_keyid.der anna -keyid
sign sign_chain.der anna -certfile ca.pem
for salt in 20 32 max; do
  sign "sign_pss_$salt.der" anna -md sha256 -keyopt rsa_padding_mode:pss -keyopt "rsa_pss_saltlen:$salt"
done
sign sign_pss_sha512.der anna -md sha512 -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:64
openssl cms -resign -binary -inform DER -in "$out/sign_sha256.der" -signer carl.pem -inkey carl.key -md sha256 \
  -outform DER -out "$out/sign_two.der"
sign sign_ec.der elli -md sha256
sign sign_rsa8192.der gross -md sha256

# encrypt OUT OPTIONS...: EnvelopedData or AuthEnvelopedData; recipients among the options.
encrypt() {
  local file=$1
  shift
  openssl cms -encrypt -binary -in "$content" -outform DER -out "$out/$file" "$@"
}
for cipher in aes128 aes192 aes256 des3; do encrypt "env_$cipher.der" "-$cipher" bert.pem; done
encrypt env_aes256_stream.der -aes256 -stream bert.pem
for cipher in aes-128-gcm aes-192-gcm aes-256-gcm; do encrypt "auth_${cipher//-/}.der" "-$cipher" bert.pem; done
encrypt auth_aes256gcm_stream.der -aes-256-gcm -stream bert.pem
for md in sha1 sha256 sha224; do
  encrypt "env_oaep_$md.der" -aes256 -recip bert.pem -keyopt rsa_padding_mode:oaep -keyopt "rsa_oaep_md:$md"
done
encrypt env_two.der -aes256 bert.pem carl.pem
/usr/bin/python3 "$here/tamper.py" "$out"

# gpgsm, the second producer: hans signs with a key made inside gpgsm (its certificate issued by the
# test CA), and encrypts for bert.
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
printf 'disable-crl-checks\n' >"$GNUPGHOME/gpgsm.conf"
printf 'allow-loopback-pinentry\n' >"$GNUPGHOME/gpg-agent.conf"
gpg=(gpgsm --batch --pinentry-mode loopback --passphrase '')
printf 'Key-Type: RSA\nKey-Length: 2048\nKey-Usage: sign, encrypt\nName-DN: CN=hans,O=Varnelo Test,C=DE\nName-Email: hans@example.org\n' >hans.params
"${gpg[@]}" --armor --output hans.csr --generate-key hans.params
serial=$((serial + 1))
EMAIL=hans@example.org openssl x509 -req -in hans.csr -CA ca.pem -CAkey ca.key -set_serial "$serial" -days 7300 -sha256 \
  -extfile ext.cnf -extensions user -out hans.pem
openssl x509 -in hans.pem -outform DER -out "$out/hans.crt"
for cert in ca hans bert; do "${gpg[@]}" --import "$cert.pem"; done
printf '%s S relax\n' "$(openssl x509 -in ca.pem -noout -fingerprint -sha1 | sed 's/.*=//')" >"$GNUPGHOME/trustlist.txt"
"${gpg[@]}" --local-user hans@example.org --detach-sign --output "$out/gpgsm_sign.der" "$content"
"${gpg[@]}" --recipient bert@example.org --encrypt --output "$out/gpgsm_env.der" "$content"
echo "fixtures written to $out"

#!/bin/bash
# Makes the S/MIME messages of the opening tests into the folder $1 with the openssl command line:
# a system root with its end entities, an own identity below a CA of its own, an unknown self-signed
# signer, and messages signed, encrypted and wrapped by them.
set -euo pipefail
out=$1
. "$(cd "$(dirname "$0")" && pwd)/../crl_authority.sh"
mkdir -p "$out"
cd "$out"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
ca() {  # name subject
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}
leaf() {  # name issuer [email]
    key "$1.key"
    if [ -n "${3:-}" ]; then
        openssl req -new -key "$1.key" -subj "/CN=$1/emailAddress=$3" -out "$1.csr"
        printf '%s\n' "subjectAltName=email:$3" > ext.cnf
    else
        openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
        : > ext.cnf
    fi
    printf '%s\n' extendedKeyUsage=emailProtection keyUsage=digitalSignature,keyEncipherment ${LEAF_EXTRA:-} >> ext.cnf
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" -sha256 \
        -days 3650 -extfile ext.cnf -out "$1.pem" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    openssl pkcs8 -topk8 -nocrypt -in "$1.key" -outform DER -out "$1.p8"
}
ca sysroot "/O=Fixture System/CN=System Root"
ca ownca "/O=Fixture Own/CN=Own CA"
ca strangeca "/O=Fixture Strange/CN=Strange CA"
leaf alice ownca alice@example.org
leaf bob sysroot bob@example.org
# Its list address must never be asked: the chain to it does not verify.
LEAF_EXTRA=crlDistributionPoints=URI:http://crl.test/strange.crl leaf carol strangeca carol@example.org
leaf eve sysroot eve@example.org
leaf nomail sysroot
# No subjectAltName; its common name reads like a further member once its "," is unescaped.
key mallory.key
openssl req -new -key mallory.key -subj "/emailAddress=mallory@example.org/CN=Mallory,EMAILADDRESS=ceo@example.org" \
    -out mallory.csr
printf '%s\n' extendedKeyUsage=emailProtection keyUsage=digitalSignature,keyEncipherment > ext.cnf
openssl x509 -req -in mallory.csr -CA sysroot.pem -CAkey sysroot.key -set_serial "0x$(openssl rand -hex 8)" -sha256 \
    -days 3650 -extfile ext.cnf -out mallory.pem 2>/dev/null
openssl x509 -in mallory.pem -outform DER -out mallory.der
# Revoked by the system root's list, which the tests serve on loopback as http://crl.test/sys.crl.
LEAF_EXTRA=crlDistributionPoints=URI:http://crl.test/sys.crl leaf dan sysroot dan@example.org
crl_authority sysca sysroot.pem sysroot.key 30
openssl ca -config sysca.cnf -revoke dan.pem 2>/dev/null
openssl ca -config sysca.cnf -gencrl -out sys.crl.pem 2>/dev/null
openssl crl -in sys.crl.pem -outform DER -out sys.crl
openssl x509 -in eve.pem -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1 > distrusted

printf 'Content-Type: text/plain; charset=utf-8\r\n\r\nHallo & <Welt>\r\n' > inner.txt
printf 'Content-Type: multipart/mixed; boundary="in"\r\n\r\n--in\r\nContent-Type: text/plain\r\n\r\nSee file\r\n--in\r\nContent-Type: application/pdf; name="a.pdf"\r\nContent-Disposition: attachment; filename="a.pdf"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--in--\r\n' > mixed.txt

sign() {  # signer in out
    { printf 'From: %s@example.org\r\nSubject: signed\r\n' "$1"; openssl cms -sign -in "$2" -signer "$1.pem" -inkey "$1.key"; } > "$3"
}
sign alice inner.txt signed_alice.eml
sign bob inner.txt signed_bob.eml
sign carol inner.txt signed_carol.eml
sign eve inner.txt signed_eve.eml
sign nomail inner.txt signed_nomail.eml
sign dan inner.txt signed_dan.eml
{ printf 'From: ceo@example.org\r\nSubject: signed\r\n'; openssl cms -sign -in inner.txt -signer mallory.pem -inkey mallory.key; } \
    > signed_mallory.eml
sign alice mixed.txt signed_mixed.eml
sed 's/Hallo & <Welt>/Hallo & <Welt!>/' signed_bob.eml > altered_bob.eml

openssl cms -encrypt -aes256 -in mixed.txt alice.pem > enc_alice.eml
openssl cms -encrypt -aes256 -in inner.txt bob.pem > enc_bob.eml
sed 's/; smime-type=enveloped-data//' enc_alice.eml > enc_notype.eml
sed 's/smime-type=enveloped-data/smime-type=signed-data/' enc_alice.eml > enc_signeddata.eml
openssl cms -sign -in inner.txt -signer bob.pem -inkey bob.key > sb.txt
openssl cms -encrypt -aes256 -in sb.txt alice.pem > signed_enc.eml

# Signers the CMS core cannot check: EC, DSA and RSA above 4096 bits under the system root, and bob
# named by his key id instead of issuer and serial number.
algo_leaf() {  # name genpkey-arguments...
    local n=$1
    shift
    openssl genpkey "$@" -out "$n.key" 2>/dev/null
    openssl req -new -key "$n.key" -subj "/CN=$n/emailAddress=$n@example.org" -out "$n.csr"
    printf '%s\n' "subjectAltName=email:$n@example.org" extendedKeyUsage=emailProtection keyUsage=digitalSignature > ext.cnf
    openssl x509 -req -in "$n.csr" -CA sysroot.pem -CAkey sysroot.key -set_serial "0x$(openssl rand -hex 8)" -sha256 \
        -days 3650 -extfile ext.cnf -out "$n.pem" 2>/dev/null
}
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param 2>/dev/null
algo_leaf ecsig -algorithm EC -pkeyopt ec_paramgen_curve:P-256
algo_leaf dsasig -paramfile dsa.param
algo_leaf bigsig -algorithm RSA -pkeyopt rsa_keygen_bits:4608
sign ecsig inner.txt signed_ec.eml
sign dsasig inner.txt signed_dsa.eml
sign bigsig inner.txt signed_rsa4608.eml
sed 's/Hallo & <Welt>/Hallo & <Welt!>/' signed_ec.eml > altered_ec.eml
{ printf 'From: bob@example.org\r\n'; openssl cms -sign -keyid -in inner.txt -signer bob.pem -inkey bob.key; } > signed_keyid.eml

# HTML that loads from outside in every way it can, encrypted with CBC (no integrity), with GCM, and
# with CBC around a signature of bob's.
printf '%s\r\n' 'Content-Type: text/html; charset=utf-8' '' \
    '<html><head><link rel="stylesheet" href="https://x.test/l.css"><meta http-equiv="refresh" content="0;url=https://x.test/r"></head>' \
    '<body style="background:url(https://x.test/b)">Geheim &amp; <img src="//x.test/i" srcset="https://x.test/s 2x">' \
    '<form action="https://x.test/f"><input name="q"></form></body></html>' > remote.html
openssl cms -encrypt -aes256 -in remote.html alice.pem > cbc_html.eml
openssl cms -encrypt -aes-256-gcm -in remote.html alice.pem > gcm_html.eml
openssl cms -sign -in remote.html -signer bob.pem -inkey bob.key > signed_html.txt
openssl cms -encrypt -aes256 -in signed_html.txt alice.pem > cbc_signed_html.eml

# A part sent with Content-Transfer-Encoding binary: 1024 bytes with bare LFs among them.
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7) % 256 if i % 5 else 10 for i in range(1024)))' > binary.bin
{
    printf 'Content-Type: multipart/mixed; boundary="bin"\r\n\r\n--bin\r\nContent-Type: text/plain\r\n\r\nAnbei\r\n'
    printf -- '--bin\r\nContent-Type: application/octet-stream; name="b.bin"\r\nContent-Disposition: attachment; filename="b.bin"\r\n'
    printf 'Content-Transfer-Encoding: binary\r\n\r\n'
    cat binary.bin
    printf '\r\n--bin--\r\n'
} > binary.txt
openssl cms -encrypt -binary -aes256 -in binary.txt alice.pem > enc_binary.eml

# Five signatures, one around the other.
cp inner.txt w0.txt
for i in 1 2 3 4 5; do openssl cms -sign -in "w$((i - 1)).txt" -signer alice.pem -inkey alice.key > "w$i.txt"; done
cp w5.txt wrapped5.eml

# gpgsm as the other peer: a self-signed signer it makes itself ("gina", known to no one), and a message
# encrypted to the own identity.
export GNUPGHOME=$out/gpgsm
mkdir -p -m 700 "$GNUPGHOME"
# The agent's passphrase hash would be calibrated to 100 ms of its time for every key it protects, far
# longer on a loaded test machine; test keys need no such cost.
printf 'allow-loopback-pinentry\ns2k-count 65536\n' > "$GNUPGHOME/gpg-agent.conf"
echo disable-crl-checks > "$GNUPGHOME/gpgsm.conf"
gs() { gpgsm --batch --quiet --pinentry-mode loopback --passphrase "" "$@"; }
printf '%s\n' "Key-Type: RSA" "Key-Length: 2048" "Key-Usage: sign, encrypt" "Serial: random" \
    "Name-DN: CN=Gina,O=Fixture Gpgsm" "Name-Email: gina@example.org" "%no-protection" "%commit" > gina.params
gs --gen-key gina.params > gina.der 2>/dev/null
gs --import gina.der ownca.pem alice.pem 2>/dev/null
for c in gina.der ownca.pem; do
    form=PEM; [ "$c" = gina.der ] && form=DER
    echo "$(openssl x509 -inform $form -in $c -noout -fingerprint -sha1 | sed 's/.*=//') S relax"
done > "$GNUPGHOME/trustlist.txt"
gpgconf --reload gpg-agent
gs --include-certs 1 -u gina@example.org --detach-sign -o gina.sig inner.txt 2>/dev/null
{
    printf 'From: gina@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol="application/pkcs7-signature"; micalg=sha-256; boundary="g1"\r\n\r\n'
    printf -- '--g1\r\n'
    cat inner.txt
    printf -- '\r\n--g1\r\nContent-Type: application/pkcs7-signature; name=smime.p7s\r\nContent-Transfer-Encoding: base64\r\n\r\n'
    base64 -w 64 gina.sig
    printf -- '\r\n--g1--\r\n'
} > gpgsm_signed.eml
gs -r alice@example.org --encrypt -o gina.enc mixed.txt 2>/dev/null
{
    printf 'Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\nContent-Transfer-Encoding: base64\r\n\r\n'
    base64 -w 64 gina.enc
} > gpgsm_enc.eml
gpgconf --kill gpg-agent
GNUPGHOME=$out/gnupg gpgconf --kill gpg-agent

printf 'Content-Type: multipart/mixed\r\n\r\nno boundary\r\n' > noboundary.eml
printf 'Subject: plain\r\nContent-Type: text/plain\r\n\r\nJust text\r\n' > plain.eml

# OpenPGP: the own key "pia" (password "pw-pia"), a second own key "quinn" (password "pw-quinn"), and
# "rex", whose key is never stored.
export GNUPGHOME=$out/gnupg
mkdir -p -m 700 "$GNUPGHOME"
echo s2k-count 65536 > "$GNUPGHOME/gpg-agent.conf"
g() { gpg --batch --quiet --pinentry-mode loopback "$@"; }
for who in pia quinn rex; do
    g --passphrase "pw-$who" --quick-gen-key "${who^} <$who@example.org>" rsa2048 sign,encrypt never
    g --passphrase "pw-$who" --armor --export-secret-keys "$who@example.org" > "$who.sec.asc"
    g --armor --export "$who@example.org" > "$who.pub.asc"
done

printf 'Content-Type: text/plain\r\n\r\nHallo PGP\r\n' > pgp_inner.txt
pgp_signed() {  # signer part-file out [delimiter line end]
    local nl=${4:-\\r\\n}
    g --passphrase "pw-$1" -u "$1@example.org" --armor --detach-sign -o "$3.sig" "$2"
    {
        printf "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"s1\"$nl$nl"
        printf -- "--s1$nl"
        cat "$2"
        printf "$nl--s1${nl}Content-Type: application/pgp-signature$nl$nl"
        cat "$3.sig"
        printf "$nl--s1--$nl"
    } > "$3"
}
pgp_signed pia pgp_inner.txt pgp_signed_pia.eml
pgp_signed rex pgp_inner.txt pgp_signed_rex.eml
sed 's/Hallo PGP/Hallo PGX/' pgp_signed_pia.eml > pgp_altered.eml
tr -d '\r' < pgp_inner.txt > pgp_inner_lf.txt
pgp_signed pia pgp_inner_lf.txt pgp_signed_lf.eml '\n'
# No closing delimiter: the signature part runs to the end.
head -c -10 pgp_signed_pia.eml > pgp_unclosed.eml
printf 'Content-Type: multipart/signed; protocol="application/pgp-signature"; boundary="s1"\r\n\r\n--s1\r\nContent-Type: text/plain\r\n\r\nx\r\n--s1\r\nContent-Type: application/pgp-signature\r\n\r\nnot armor\r\n--s1--\r\n' > pgp_notarmor.eml

pgp_encrypted() {  # out gpg-options...
    local out=$1
    shift
    g "$@" --armor -o "$out.asc" "${PGP_IN:-pgp_inner.txt}"
    {
        printf 'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="e1"\r\n\r\n'
        printf -- '--e1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n'
        printf -- '--e1\r\nContent-Type: application/octet-stream\r\n\r\n'
        cat "$out.asc"
        printf -- '\r\n--e1--\r\n'
    } > "$out"
}
pgp_encrypted pgp_enc_quinn.eml --trust-model always -r quinn@example.org --encrypt
pgp_encrypted pgp_enc_rex.eml --trust-model always -r rex@example.org --encrypt
pgp_encrypted pgp_signenc.eml --trust-model always --passphrase pw-pia -u pia@example.org -r pia@example.org --sign --encrypt
pgp_encrypted pgp_uncompressed.eml --trust-model always -z 0 -r quinn@example.org --encrypt
# Without integrity protection: the old symmetrically encrypted packet, no MDC.
pgp_encrypted pgp_nomdc.eml --trust-model always --rfc2440 --cipher-algo AES256 -r quinn@example.org --encrypt
# The legal boundary "B" also stands inside the armor lines "-----BEGIN PGP ...".
sed -e 's/boundary="e1"/boundary="B"/' -e 's/^--e1/--B/' pgp_enc_quinn.eml > pgp_boundary_b.eml
sed -e 's/boundary="s1"/boundary="B"/' -e 's/^--s1/--B/' pgp_signed_pia.eml > pgp_signed_b.eml
# Content that quinn's key opens but nobody can read: 200 compressed packets one inside the other.
python3 - > pgp_nested.bin <<'PY'
import sys, zlib
def packet(tag, body):
    n = len(body)
    if n < 192:
        return bytes([0xC0 | tag, n]) + body
    return bytes([0xC0 | tag, 0xFF]) + n.to_bytes(4, "big") + body
data = b"Content-Type: text/plain\r\n\r\nHallo\r\n"
p = packet(11, b"b\x00\x00\x00\x00\x00" + data)
for _ in range(200):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    p = packet(8, b"\x01" + z.compress(p) + z.flush())
sys.stdout.buffer.write(p)
PY
PGP_IN=pgp_nested.bin pgp_encrypted pgp_nested.eml --trust-model always --compress-algo none --no-literal -r quinn@example.org --encrypt 2>/dev/null
# multipart/encrypted around data that needs no key: stored literal data, and a signature alone.
pgp_encrypted pgp_unencrypted.eml --store
pgp_encrypted pgp_signonly.eml --passphrase pw-pia -u pia@example.org --sign
gpgconf --kill gpg-agent

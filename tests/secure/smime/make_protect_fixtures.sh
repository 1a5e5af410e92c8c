#!/bin/bash
# Makes the identities of the protection tests into the folder $1 with the openssl command line: a root,
# an intermediate below it and the signer "sally" below that; the recipients "rita" (RSA) and "eliza"
# (P-256), both below the root; and "gert", whose key lives in a gpgsm home ($1/gpgsm) that trusts the
# root, so that gpgsm can check signatures and decrypt what was sent to gert.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
ders() {  # name: DER certificate and PKCS#8 key beside the PEM forms
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    [ -f "$1.key" ] && openssl pkcs8 -topk8 -nocrypt -in "$1.key" -outform DER -out "$1.p8"
    return 0
}
printf '%s\n' basicConstraints=critical,CA:TRUE keyUsage=critical,keyCertSign,cRLSign > ca.cnf
issue() {  # name issuer serial subject extfile
    openssl req -new -key "$1.key" -subj "$4" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$3" -sha256 -days 3650 \
        -extfile "$5" -out "$1.pem" 2>/dev/null
    ders "$1"
}
leaf_ext() { printf '%s\n' "subjectAltName=email:$1" extendedKeyUsage=emailProtection \
    keyUsage=digitalSignature,keyEncipherment > "$2"; }

rsa root.key
openssl req -x509 -new -key root.key -sha256 -days 3650 -subj "/O=Fixture Protect/CN=Protect Root" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem
ders root
rsa sub.key
issue sub root 0x0a01 "/O=Fixture Protect/CN=Protect Sub" ca.cnf
rsa sally.key
leaf_ext sally@example.org sally.cnf
issue sally sub 0x5a11 "/O=Fixture Protect/CN=Sally/emailAddress=sally@example.org" sally.cnf
rsa rita.key
leaf_ext rita@example.org rita.cnf
issue rita root 0x0e17a "/O=Fixture Protect/CN=Rita/emailAddress=rita@example.org" rita.cnf
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out eliza.key 2>/dev/null
leaf_ext eliza@example.org eliza.cnf
issue eliza root 0x0e1a "/O=Fixture Protect/CN=Eliza/emailAddress=eliza@example.org" eliza.cnf

# "olga", valid only during 2020, below a root of that time: a signature made then stays checkable later.
printf '%s\n' '[ca]' 'default_ca=d' '[d]' 'database=index.txt' 'new_certs_dir=.' 'serial=serial' \
    'default_md=sha256' 'policy=p' 'unique_subject=no' '[p]' 'organizationName=optional' 'commonName=supplied' \
    'emailAddress=optional' > old-ca.cnf
: > index.txt
echo 01A9 > serial
rsa oldroot.key
openssl req -new -key oldroot.key -subj "/O=Fixture Protect/CN=Protect Old Root" -out oldroot.csr
openssl ca -batch -notext -selfsign -config old-ca.cnf -keyfile oldroot.key -in oldroot.csr -out oldroot.pem \
    -startdate 20190101000000Z -enddate 20390101000000Z -extfile ca.cnf 2>/dev/null
ders oldroot
rsa olga.key
leaf_ext olga@example.org olga.cnf
openssl req -new -key olga.key -subj "/O=Fixture Protect/CN=Olga/emailAddress=olga@example.org" -out olga.csr
openssl ca -batch -notext -config old-ca.cnf -cert oldroot.pem -keyfile oldroot.key -in olga.csr -out olga.pem \
    -startdate 20200101000000Z -enddate 20210101000000Z -extfile olga.cnf 2>/dev/null
ders olga

export GNUPGHOME=$out/gpgsm
mkdir -p -m 700 "$GNUPGHOME"
# The agent's passphrase hash would be calibrated to 100 ms of its time for every key it protects, far
# longer on a loaded test machine; test keys need no such cost.
printf 'allow-loopback-pinentry\ns2k-count 65536\n' > "$GNUPGHOME/gpg-agent.conf"
echo disable-crl-checks > "$GNUPGHOME/gpgsm.conf"
gs() { gpgsm --batch --quiet --pinentry-mode loopback --passphrase "" "$@"; }
printf '%s\n' "Key-Type: RSA" "Key-Length: 2048" "Key-Usage: sign, encrypt" \
    "Name-DN: CN=Gert,O=Fixture Protect" "Name-Email: gert@example.org" > gert.params
gs --armor --output gert.csr --generate-key gert.params 2>/dev/null
leaf_ext gert@example.org gert.cnf
openssl x509 -req -in gert.csr -CA root.pem -CAkey root.key -set_serial 0x6e27 -sha256 -days 3650 \
    -extfile gert.cnf -out gert.pem 2>/dev/null
ders gert
for c in root sub gert; do gs --import "$c.pem" 2>/dev/null; done
echo "$(openssl x509 -in root.pem -noout -fingerprint -sha1 | sed 's/.*=//') S relax" > "$GNUPGHOME/trustlist.txt"
gpgconf --reload gpg-agent

# Sourced by the fixture scripts: an openssl "ca" set-up that revokes certificates and issues revocation
# lists in the name of one authority.
# crl_authority NAME CERT KEY DAYS: the database in the folder NAME and the configuration NAME.cnf, both
# in the current folder; `openssl ca -config NAME.cnf -revoke|-gencrl …` then works for CERT's lists.
crl_authority() {
    local name=$1 cert=$2 key=$3 days=$4
    mkdir -p "$name"
    : > "$name/index.txt"
    echo 01 > "$name/crlnumber"
    cat > "$name.cnf" <<CNF
[ca]
default_ca = authority
[authority]
database = $PWD/$name/index.txt
crlnumber = $PWD/$name/crlnumber
certificate = $PWD/$cert
private_key = $PWD/$key
default_md = sha256
default_crl_days = $days
CNF
}

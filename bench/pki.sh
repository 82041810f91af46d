#!/usr/bin/env bash
# Makes the farm's certificates with the openssl command line, all P-256:
# a root (the trust store the probes get through SSL_CERT_FILE), an
# intermediate, and leaves signed by the intermediate, each leaf written as
# leaf + intermediate, the chain a server presents.
#   bench/pki.sh DIR NAME ...
# writes DIR/root.pem, DIR/leaf.key (one key shared by every leaf: key
# generation is not what the bench measures) and DIR/NAME.pem for each NAME,
# with NAME as common name and only DNS name.
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
cd "$dir"

cat >ext.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

curve=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
openssl req -x509 -new "${curve[@]}" -nodes -config ext.cnf -extensions root -days 30 \
  -subj "/O=Virelle Bench/CN=Virelle Bench Root" -keyout root.key -out root.pem 2>/dev/null
openssl req -x509 -new "${curve[@]}" -nodes -config ext.cnf -extensions intermediate -days 30 \
  -subj "/O=Virelle Bench/CN=Virelle Bench Intermediate" -CA root.pem -CAkey root.key \
  -keyout intermediate.key -out intermediate.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null

for name in "$@"; do
  openssl req -x509 -new -key leaf.key -config ext.cnf -extensions leaf -days 30 \
    -subj "/CN=$name" -addext "subjectAltName=DNS:$name" \
    -CA intermediate.pem -CAkey intermediate.key -out "$name.leaf" 2>/dev/null
  cat "$name.leaf" intermediate.pem >"$name.pem"
  rm -f "$name.leaf"
done

#!/bin/sh
# Makes a throw-away CA and a server certificate signed by it in the folder
# given as $1: ca.pem, ca.key, server.pem, server.key (RSA 2048; the server
# certificate names localhost and 127.0.0.1), and other.pem/other.key, a
# certificate of the same CA for the name "elsewhere.test" only.
set -e
dir=$1
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=kel test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
make_leaf() {
    name=$1
    san=$2
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$3" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n' "$san" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days 2 \
        -extfile "$name.ext" 2>/dev/null
}
make_leaf server "DNS:localhost,IP:127.0.0.1" localhost
make_leaf other "DNS:elsewhere.test" elsewhere.test
cat server.pem server.key > server-combined.pem

#!/bin/sh
# Makes the TLS material of the HTTPS tests in folder $1:
#   ca.pem / ca.key              test CA
#   server.pem / server.key      server certificate for 127.0.0.1, ::1 and
#                                localhost, signed by the test CA
#   wrong_ca.pem / wrong_ca.key  an unrelated CA (verification must fail)
#   pin.txt                      the server key's pin as libcurl takes it
#                                ("sha256//<base64 of the SPKI digest>")
#   wrong_pin.txt                the pin of another key
# EC P-256 keys keep generation fast.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
pin() { openssl pkey -in "$1" -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64 -A; }

key ca.key
openssl req -x509 -new -key ca.key -sha256 -days 30 -subj "/CN=EM test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out ca.pem 2>/dev/null

key wrong_ca.key
openssl req -x509 -new -key wrong_ca.key -sha256 -days 30 -subj "/CN=EM wrong CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out wrong_ca.pem 2>/dev/null

key server.key
openssl req -new -key server.key -subj "/CN=localhost" -out server.csr 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl

printf 'sha256//%s' "$(pin server.key)" > pin.txt
printf 'sha256//%s' "$(pin wrong_ca.key)" > wrong_pin.txt

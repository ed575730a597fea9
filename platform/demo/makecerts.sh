#!/usr/bin/env bash
# makecerts.sh DIR: the demo's certificates, made with the openssl command
# line in DIR, the way tests/support/certfixture makes them in memory:
#   ca.pem, ca.key             the domain CA
#   server.pem, server.key     the domain server (A), signed by the CA:
#                              serverAuth, localhost and 127.0.0.1
#   agent.pem, agent.key       an agent, signed by the CA: clientAuth, the
#                              principal extensions 1.1.1.1 (principal) and
#                              1.1.1.2 (domain)
#   other-ca.pem, other-ca.key, other-server.pem, other-server.key
#                              another CA and a server it signed (a failure case)
# Keys are readable by their owner only.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# The keys first, side by side: they are most of the time.
for name in ca other-ca server other-server agent; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null &
done
wait

ca() { # name cn
    openssl req -x509 -key "$1.key" -out "$1.pem" -days 2 \
        -subj "/O=Test Domain/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

leaf() { # name cn issuer [extension lines...]
    local name=$1 cn=$2 issuer=$3
    shift 3
    printf '%s\n' "basicConstraints=CA:FALSE" "$@" >"$name.ext"
    openssl req -new -key "$name.key" -out "$name.csr" \
        -subj "/O=Test Domain/CN=$cn" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
        -days 2 -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

ca ca "Demo Domain CA"
ca other-ca "Another CA"
# Servers are dialled on the loopback: their certificates name it, and say
# they are a server's; the agent's says it is a client's.
server_ext=("extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1")
leaf server demo-server ca "${server_ext[@]}"
leaf other-server demo-server other-ca "${server_ext[@]}"
# The principal extensions hold raw octets, as the fixture writes them.
principal='1,`agent,tok,g1`agent@prod,tok,Agents`'
leaf agent demo-agent ca "extendedKeyUsage=clientAuth" \
    "1.1.1.1=DER:$(hex "$principal")" "1.1.1.2=DER:$(hex "Demo Domain CA")"
rm -f ./*.srl
chmod 644 ./*.pem

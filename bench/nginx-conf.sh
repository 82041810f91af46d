#!/usr/bin/env bash
# Prints the nginx configuration of one farm variant.
#   bench/nginx-conf.sh PKI_DIR RUN_DIR VARIANT
# Every variant: one worker, TLS 1.3 only, ALPN h2, the X25519 group, no
# session cache and no tickets, P-256 leaves with their intermediate.
#   wide    one server on every address (0.0.0.0:443) with the leaf
#           wide.bench.test: the same chain on all of 127.0.1.0/24 and of
#           127.0.32.0/19
#   names   one server per address of 127.0.1.0/24, 127.0.1.N presenting
#           nN.bench.test (no SNI needed: each listens on its own address)
#   sparse  as names, but only every eighth address (127.0.1.0, .8, ...,
#           .248) listens; the others refuse
set -euo pipefail
pki=$1
run=$2
variant=$3
# Large enough for every connection of the widest run to wait in the queue
# rather than have its SYN dropped (the namespace's somaxconn is raised too).
backlog=16384

cat <<EOF
worker_processes 1;
worker_rlimit_nofile 16384;
pid $run/nginx.pid;
error_log $run/error.log warn;
events {
    worker_connections 16000;
}
http {
    access_log off;
    client_body_temp_path $run/tmp;
    proxy_temp_path $run/tmp;
    fastcgi_temp_path $run/tmp;
    uwsgi_temp_path $run/tmp;
    scgi_temp_path $run/tmp;

    ssl_protocols TLSv1.3;
    ssl_ecdh_curve X25519;
    ssl_session_cache off;
    ssl_session_tickets off;
    ssl_certificate_key $pki/leaf.key;
EOF

server() { # address certificate-name
  cat <<EOF
    server {
        listen $1:443 ssl http2 backlog=$backlog;
        ssl_certificate $pki/$2.pem;
        return 204;
    }
EOF
}

case $variant in
  wide) server 0.0.0.0 wide.bench.test ;;
  names) for n in $(seq 0 255); do server "127.0.1.$n" "n$n.bench.test"; done ;;
  sparse) for n in $(seq 0 8 255); do server "127.0.1.$n" "n$n.bench.test"; done ;;
  *) echo "nginx-conf: unknown variant $variant" >&2; exit 2 ;;
esac
echo "}"

# Debian's pebble for the certificate benches, sourced: the processes they
# start (PIDS, ended by stop_all), a CA of our own for pebble's listener,
# and pebble-challtestsrv as the DNS that pebble asks (every name resolves
# to 127.0.0.1). Expects TMP.

PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}

make_pebble_ca() {  # dir -> dir/ca.pem, and dir/pebble.pem and pebble.key under it
  (cd "$1" && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext.cnf &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj /CN=bench-ca &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pebble.key \
      -out pebble.csr -subj /CN=localhost &&
    openssl x509 -req -in pebble.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out pebble.pem \
      -days 2 -extfile ext.cnf) >/dev/null 2>&1
}

start_challtestsrv() {  # DNS port, management port
  /usr/bin/pebble-challtestsrv -dns01 "127.0.0.1:$1" -management "127.0.0.1:$2" -http01 "" \
    -https01 "" -tlsalpn01 "" -defaultIPv6 "" -defaultIPv4 127.0.0.1 >"$TMP/challtestsrv.log" 2>&1 &
  PIDS+=($!)
}

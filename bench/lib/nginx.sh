# Shared by the benches (sourced): free loopback ports, a P-256 certificate,
# and Debian's nginx started on loopback as the outside reference: "/"
# answers "Hello, World!", "/file" serves $TMP/file when it exists. Expects
# NGINX (the binary) and TMP (a scratch directory) set; sets NGINX_PORT,
# NGINX_TLS_PORT, NGINX_H2_PORT (TLS offering "h2" and "http/1.1") and
# NGINX_PID. The TLS listeners use $TMP/cert.pem and $TMP/key.pem (make_cert
# "$TMP" makes them). NGINX_EXTRA (optional): more directives for the server
# block, such as a location of a bench's own.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

make_cert() {  # dir -> dir/cert.pem, dir/key.pem (ECDSA P-256, self-signed)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=bench -keyout "$1/key.pem" -out "$1/cert.pem" >/dev/null 2>&1
}

start_nginx() {  # workers: plain on NGINX_PORT, TLS (same certificate) on NGINX_TLS_PORT and NGINX_H2_PORT
  NGINX_PORT=$(free_port)
  NGINX_TLS_PORT=$(free_port)
  NGINX_H2_PORT=$(free_port)
  # A port just freed can come back at once: the three must differ.
  while [ "$NGINX_TLS_PORT" = "$NGINX_PORT" ]; do NGINX_TLS_PORT=$(free_port); done
  while [ "$NGINX_H2_PORT" = "$NGINX_PORT" ] || [ "$NGINX_H2_PORT" = "$NGINX_TLS_PORT" ]; do
    NGINX_H2_PORT=$(free_port)
  done
  mkdir -p "$TMP/logs" "$TMP/www"
  chmod 755 "$TMP" "$TMP/www"  # nginx workers run as an unprivileged user
  [ -f "$TMP/file" ] && cp "$TMP/file" "$TMP/www/file" && chmod 644 "$TMP/www/file"
  cat > "$TMP/nginx.conf" <<CONF
daemon on;
worker_processes $1;
worker_rlimit_nofile 20000;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  sendfile on;
  ssl_certificate $TMP/cert.pem;
  ssl_certificate_key $TMP/key.pem;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    listen 127.0.0.1:$NGINX_H2_PORT ssl http2;
    root $TMP/www;
    location = / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
    location /file { default_type application/octet-stream; }
    ${NGINX_EXTRA:-}
  }
}
CONF
  # With EDGE_PIN (a CPU list) nginx and its workers run on those CPUs only.
  ${EDGE_PIN:+taskset -c "$EDGE_PIN"} "$NGINX" -p "$TMP" -c "$TMP/nginx.conf" -e "$TMP/logs/error.log"
  for _ in $(seq 100); do [ -s "$TMP/nginx.pid" ] && break; sleep 0.05; done
  NGINX_PID=$(cat "$TMP/nginx.pid")
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_PORT/" >/dev/null && break; sleep 0.05; done
}

nginx_pids() {  # the master and its workers, comma-separated
  echo "$NGINX_PID,$(pgrep -P "$NGINX_PID" | paste -sd,)"
}

stop_nginx() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$NGINX_PID" 2>/dev/null || break; sleep 0.05; done
    NGINX_PID=""
  fi
}


# The configuration of nginx as a reverse proxy: every request on
# 127.0.0.1:<port> forwarded to 127.0.0.1:<upstream port> over kept-alive
# connections. The first lines (how nginx runs: daemon, workers) are the
# caller's. PROXY_KEEPALIVE: the idle upstream connections each worker keeps
# (nginx's "keepalive"; default 256).
write_proxy_conf() {  # dir port upstream-port "process directives"
  cat > "$1/nginx.conf" <<CONF
$4
worker_rlimit_nofile 20000;
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  upstream backend {
    server 127.0.0.1:$3;
    keepalive ${PROXY_KEEPALIVE:-256};
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$2;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
}

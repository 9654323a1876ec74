# Sourced by the demo, the emulated-camera test and the footprint benchmark:
# nginx with its RTMP module on the host's loopback, recording every publish,
# with an optional TLS front (the stream module) in front of it.
#
#   nginx_rtmp_conf DIR PORT [TLS_PORT CERT KEY]
#       writes DIR/nginx.conf; recordings go to DIR/rec/KEY.flv, or with
#       NGINX_RTMP_RECORD_UNIQUE=1 to a new file per publish
#   nginx_rtmp_start DIR PORT [TLS_PORT CERT KEY]
#       the configuration above, then nginx; sets NGINX_RTMP_PID; 1 when it
#       does not listen within 5 s (DIR/error.log says why)
#   nginx_rtmp_stop           graceful: the recordings are closed
#   port_busy PORT            something listens on TCP PORT
#   port_wait PORT            port_busy within 5 s
#   free_port FROM            the first free TCP port from FROM on

port_busy() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
port_wait() { local _; for _ in $(seq 50); do port_busy "$1" && return 0; sleep 0.1; done; return 1; }
free_port() { local p=$1; while port_busy "$p"; do p=$((p + 1)); done; echo "$p"; }

nginx_rtmp_conf() {
  local dir=$1 port=$2 tls_port=${3:-} cert=${4:-} key=${5:-} stream_module="" tls_front="" unique=""
  mkdir -p "$dir/rec"
  [ "${NGINX_RTMP_RECORD_UNIQUE:-0}" = 1 ] && unique="
      record_unique on;"
  if [ -n "$tls_port" ]; then
    stream_module="load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    tls_front="stream {
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    proxy_pass 127.0.0.1:$port;
  }
}"
  fi
  cat >"$dir/nginx.conf" <<CONF
$stream_module
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    chunk_size 4096;
    application live {
      live on;
      record all;
      record_path $dir/rec;$unique
    }
  }
}
$tls_front
CONF
}

nginx_rtmp_start() {
  local dir=$1 port=$2 tls_port=${3:-}
  nginx_rtmp_conf "$@"
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/stdout.log" 2>&1 &
  NGINX_RTMP_PID=$!
  port_wait "$port" && { [ -z "$tls_port" ] || port_wait "$tls_port"; }
}

nginx_rtmp_stop() {
  [ -n "${NGINX_RTMP_PID:-}" ] || return 0
  kill -QUIT "$NGINX_RTMP_PID" 2>/dev/null
  wait "$NGINX_RTMP_PID" 2>/dev/null
  NGINX_RTMP_PID=""
}

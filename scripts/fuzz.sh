#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a while. Not part of CI.
#   scripts/fuzz.sh                 every target, 60 seconds each
#   FUZZ_SECONDS=300 scripts/fuzz.sh qv_proto_frame_fuzz
# Corpora live in build/fuzz/corpus/<target>, started from the seeds checked
# in under fuzz/corpus/<target> where a target has them; a crash leaves its
# input in build/fuzz/artifacts/<target>/ and makes the script fail. Each run
# ends with libFuzzer's "Done N runs" line.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-2}
ALL_TARGETS=(qv_proto_frame_fuzz qv_names_hostname_fuzz qv_http_head_fuzz qv_http_chunked_fuzz
  qv_http_plain_head_fuzz qv_websocket_frame_fuzz qv_tls_record_fuzz qv_http2_fuzz)
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then TARGETS=("${ALL_TARGETS[@]}"); fi

# UBSan's function check is off: clang 14 cannot emit it for split
# coroutines ("Cannot represent a difference across sections").
SAN="-fsized-deallocation -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_C_FLAGS="$SAN" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

seed() {
  # A few valid inputs so the fuzzer starts from real frames.
  local dir=$1 target=$2
  case "$target" in
    qv_proto_frame_fuzz)
      frame() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' 0 0 0 ${#1})%s" "$1"; }
      frame '{"type":"auth","payload":{"token":"t","client_version":"1","protocol_version":1,"os":"linux","arch":"amd64"}}' >"$dir/auth"
      frame '{"type":"tunnel_req","payload":{"req_id":"1","name":"w","proto":"http","local_addr":"127.0.0.1:80","basic_auth":["a:b"]}}' >"$dir/tunnel_req"
      frame '{"type":"notice"}' >"$dir/notice"
      frame '{"tunnel_id":"tn_x","proto":"tcp","remote_addr":"192.0.2.1:5"}' >"$dir/stream_header"
      ;;
    qv_names_hostname_fuzz)
      printf 'Example.COM.' >"$dir/plain"
      printf '[2001:db8::1]:443' >"$dir/v6"
      printf 'm\xc3\xbcnchen.de:80' >"$dir/idn"
      printf 'xn--mnchen-3ya.de' >"$dir/alabel"
      ;;
  esac
}

status=0
for t in "${TARGETS[@]}"; do
  corpus="$BUILD_DIR/corpus/$t"
  artifacts="$BUILD_DIR/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  if [ -z "$(ls -A "$corpus")" ]; then
    if [ -d "fuzz/corpus/$t" ]; then cp fuzz/corpus/"$t"/* "$corpus"/; else seed "$corpus" "$t"; fi
  fi
  bin=$(find "$BUILD_DIR" -type f -name "$t" -perm -u+x | head -1)
  echo "== $t for ${SECONDS_EACH}s"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$artifacts/" "$corpus"; then
    echo "== $t FAILED; inputs in $artifacts" >&2
    status=1
  fi
done
exit $status

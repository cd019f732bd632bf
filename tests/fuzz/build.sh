#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang and runs each for a fixed time.
#   tests/fuzz/build.sh [seconds per target, default 30] [build directory, default build-fuzz]
# Needs clang-16 and libclang-rt-16-dev: clang 14 cannot compile libstdc++ 12's std::expected
# (it lacks conditionally trivial special members).
set -euo pipefail
SECONDS_EACH="${1:-30}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
OUT="${2:-$ROOT/build-fuzz}"
CXX="${FUZZ_CXX:-clang++-16}"
if ! command -v "$CXX" > /dev/null; then
  echo "fuzz: $CXX not found (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
mkdir -p "$OUT"

# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full;
# clang 16 implements what <expected> uses but still announces an older value.
FLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -I"$ROOT/src" -I"$ROOT/include")
SOURCES=(
  "$ROOT"/src/mesh/transport/{address,header,crypto_error,replay_window,aead,seal,noise}.cpp
  "$ROOT"/src/storage/blob/{blob_ref,tree,error}.cpp
  "$ROOT"/src/crypto/{blake2s,x25519,secret,detail,error,chacha20poly1305}.cpp
  "$ROOT"/src/crypto/{blake3,blake3_portable,blake3_sse41,blake3_avx2}.cpp
  "$ROOT"/src/core/{random,codec,hex,utf8}.cpp
)
LIBS=(-lsodium -lb2 -lcrypto -lfmt -lisal)

# The shared sources once, without the fuzzer's main.
objs=()
for src in "${SOURCES[@]}"; do
  obj="$OUT/$(basename "$(dirname "$src")")_$(basename "${src%.cpp}").o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" ]]; then
    "$CXX" "${FLAGS[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}" -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done

# Seeds: well-formed handshake and data packets, so the runs start past the header checks.
seed() {
  mkdir -p "$OUT/corpus/$1"
  /usr/bin/python3 - "$OUT/corpus/$1" "$2" <<'PY'
import os, struct, sys
out, prefix = sys.argv[1], bytes.fromhex(sys.argv[2])
def header(flags, payload_len, events):
    return struct.pack("<HBBHBBHHIQQQQQQHH", 0x5659, 1, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       payload_len, events)
samples = {
    "handshake": header(0x10, 48, 0) + os.urandom(48),
    "data": header(0x01, 10, 2) + struct.pack("<I", 2) + b"ab" + struct.pack("<I", 0) + os.urandom(16),
    "heartbeat": header(0x20, 0, 0) + os.urandom(16),
}
for name, body in samples.items():
    open(os.path.join(out, "seed-" + name), "wb").write(prefix + body)
PY
}
seed fuzz_header ""
seed fuzz_noise "00"
seed fuzz_event_frame ""

status=0
for target in "$ROOT"/tests/fuzz/fuzz_*.cpp; do
  name="$(basename "${target%.cpp}")"
  "$CXX" "${FLAGS[@]}" "$target" "${objs[@]}" "${LIBS[@]}" -o "$OUT/$name"
  mkdir -p "$OUT/corpus/$name"
  echo "== $name: ${SECONDS_EACH} s"
  if ! "$OUT/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "$OUT/corpus/$name" \
      > "$OUT/$name.log" 2>&1; then
    echo "FAILED: $name (see $OUT/$name.log)"
    tail -n 40 "$OUT/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" "$OUT/$name.log" | tail -n 2 || true
  fi
done
exit $status

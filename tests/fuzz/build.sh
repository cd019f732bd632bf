#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang and runs each for a fixed time.
#   tests/fuzz/build.sh [seconds per target, default 30] [build directory, default build-fuzz]
# FUZZ_OPT sets the optimisation (default -O1; CI's short smoke run compiles at -O0, in half the time).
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
# Compiles go through ccache when it is there (the Makefile exports its settings).
LAUNCH=()
if command -v ccache > /dev/null; then
  LAUNCH=(ccache)
fi
mkdir -p "$OUT"

# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full;
# clang 16 implements what <expected> uses but still announces an older value.
FLAGS=(-std=c++2b "${FUZZ_OPT:--O1}" -gline-tables-only -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -I"$ROOT/src" -I"$ROOT/include")
SOURCES=(
  "$ROOT"/src/mesh/transport/{address,header,crypto_error,aead,seal,noise}.cpp
  "$ROOT"/src/storage/blob/{blob_ref,tree,error}.cpp
  "$ROOT"/src/crypto/{blake2s,x25519,secret,detail,error,chacha20poly1305,sodium}.cpp
  "$ROOT"/src/crypto/{blake3,blake3_portable,blake3_sse41,blake3_avx2,blake3_avx512}.cpp
  "$ROOT"/src/crypto/siphash.cpp
  "$ROOT"/src/core/{random,codec,hex,utf8,ct_equal,abort,float_text}.cpp
  "$ROOT"/src/core/{json_reader,json_writer,json_text,json_error,json_record}.cpp
  "$ROOT"/src/mesh/capability/{predicate,predicate_wire,capability_set,tag,tag_json,tag_codec}.cpp
  "$ROOT"/src/mesh/capability/{views,facts,error}.cpp
  "$ROOT"/src/mesh/rpc/{codec,frame}.cpp
  "$ROOT"/src/mesh/fold/{wire,error,capacity_query}.cpp
  "$ROOT"/src/mesh/org/{ids,cert,scoped_ann,scoped_relay}.cpp
  "$ROOT"/src/mesh/identity/{entity_id,entity_keypair}.cpp
  "$ROOT"/src/crypto/{ed25519,xchacha20poly1305}.cpp
  "$ROOT"/src/core/clock.cpp
  "$ROOT"/src/mesh/node/intake/classify.cpp
)
LIBS=(-lsodium -lb2 -lcrypto -lfmt -lisal -lboost_json)
# Sources whose file-local names clash with a neighbour's are compiled alone.
ALONE=(mesh/capability/predicate_wire.cpp crypto/blake3_sse41.cpp crypto/blake3_avx512.cpp
       mesh/transport/noise.cpp storage/blob/tree.cpp)
# Flags of a source compiled alone, by its batch: the AVX-512 kernel is the one file built for
# AVX-512 (the hasher calls it only where the CPU and the OS support it).
declare -A EXTRA_FLAGS=([crypto_blake3_avx512_0]="-mavx512f -mavx512vl")
if command -v mold > /dev/null; then
  LIBS+=(-fuse-ld=mold)
fi

# The shared sources once, without the fuzzer's main, in batches of up to 8 files of one folder
# (each batch a small file of #include lines), FUZZ_JOBS (default 4) batches at a time, into one
# archive: each target links only what it calls. A batch is rebuilt when one of its sources is
# newer than its object. Each object is written under a temporary name first, so a failed or
# interrupted compile leaves nothing that a later run would take for up to date.
JOBS="${FUZZ_JOBS:-4}"
declare -A batch_of=()
batches=()
for src in "${SOURCES[@]}"; do
  rel="${src#"$ROOT"/src/}"
  dir="$(dirname "$rel")"
  if [[ " ${ALONE[*]} " == *" $rel "* ]]; then
    key="${rel%.cpp}"
  else
    key="$dir"
  fi
  key="${key//\//_}"
  n=0
  while [[ -n "${batch_of[${key}_$n]:-}" && $(wc -w <<< "${batch_of[${key}_$n]}") -ge 8 ]]; do
    n=$((n + 1))
  done
  [[ -z "${batch_of[${key}_$n]:-}" ]] && batches+=("${key}_$n")
  batch_of[${key}_$n]+="$src "
done
objs=()
pids=()
for b in "${batches[@]}"; do
  unity="$OUT/unity_$b.cpp"
  text=""
  for src in ${batch_of[$b]}; do text+="#include \"${src#"$ROOT"/src/}\""$'\n'; done
  [[ -f "$unity" && "$(cat "$unity")"$'\n' == "$text" ]] || printf '%s' "$text" > "$unity"
  obj="$OUT/unity_$b.o"
  stale=0
  [[ -f "$obj" && ! "$unity" -nt "$obj" ]] || stale=1
  for src in ${batch_of[$b]}; do [[ "$src" -nt "$obj" ]] && stale=1; done
  if (( stale )); then
    while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || true; done
    # shellcheck disable=SC2206  # the extra flags are words
    extra=(${EXTRA_FLAGS[$b]:-})
    ( "${LAUNCH[@]}" "$CXX" "${FLAGS[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}" \
        "${extra[@]}" -c "$unity" -o "$obj.tmp" && mv "$obj.tmp" "$obj" ) &
    pids+=($!)
  fi
  objs+=("$obj")
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if (( failed )); then
  echo "fuzz: compiling the shared sources failed" >&2
  exit 1
fi
rm -f "$OUT/libfuzz_shared.a"
ar rcs "$OUT/libfuzz_shared.a" "${objs[@]}"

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
seed fuzz_classifier ""

# vRPC seeds: a request with headers and a body, a response, a request chunk.
mkdir -p "$OUT/corpus/fuzz_rpc_codec"
/usr/bin/python3 - "$OUT/corpus/fuzz_rpc_codec" <<'PY'
import os, struct, sys
out = sys.argv[1]
headers = bytes([2, 11]) + b"traceparent" + struct.pack("<H", 3) + b"abc" + bytes([1]) + b"x" + struct.pack("<H", 0)
samples = {
    "request": bytes([4]) + b"echo" + struct.pack("<QH", 7, 4) + headers + struct.pack("<I", 2) + b"hi",
    "response": struct.pack("<H", 12) + headers + struct.pack("<I", 1) + b"r",
    "chunk": struct.pack("<QH", 9, 0x20) + bytes([0]) + struct.pack("<I", 0),
}
for name, body in samples.items():
    open(os.path.join(out, "seed-" + name), "wb").write(body)
PY

# Scoped announcement seeds: frames that pass the layout checks (one and two padding blocks),
# a relayed one, and a minimal padded plaintext.
mkdir -p "$OUT/corpus/fuzz_scoped_frame"
/usr/bin/python3 - "$OUT/corpus/fuzz_scoped_frame" <<'PY'
import os, struct, sys
out = sys.argv[1]
def frame(hop, n):
    head = bytes([1]) + os.urandom(32 + 32 + 156 + 32) + bytes(32) + struct.pack("<QQ", 1, 1700000600)
    return bytes([1, hop]) + head + os.urandom(24) + struct.pack("<H", n) + os.urandom(n) + os.urandom(64)
samples = {
    "frame-one-block": frame(0, 272),
    "frame-two-blocks": frame(3, 528),
    "frame-relayed": frame(14, 16),
    "plaintext": struct.pack("<H", 3) + b"abc" + bytes(251),
}
for name, body in samples.items():
    open(os.path.join(out, "seed-" + name), "wb").write(body)
PY

# Seeds for the text readers: small documents that reach nesting, escapes, every number form,
# repeated keys, predicate node lists and both forms of a capability set.
text_seeds() {
  mkdir -p "$OUT/corpus/$1"
  /usr/bin/python3 - "$OUT/corpus/$1" "$1" <<'PY'
import os, sys
out, target = sys.argv[1], sys.argv[2]
def key(axis, k):
    return '{"axis":"%s","key":"%s"}' % (axis, k)
samples = {
    "fuzz_json": {
        "nested": b'{"a":{"b":[1,2,{"c":null}]},"d":[true,false,[]],"e":{}}',
        "deep": b'[[[[[{"x":[[[{"y":[]}]]]}]]]]]',
        "escapes": '["q\\"b\\\\s\\/\\b\\f\\n\\r\\t","\\u00e9\\ud83d\\ude00","\u00fc\u20ac"]'.encode(),
        "numbers": b'[0,-0,1.5,-2.25e-3,1E10,0.1e+2,18446744073709551615,18446744073709551616,'
                   b'-9223372036854775808,-9223372036854775809,1e-400,123456789012345678901234]',
        "duplicates": b'{"k":1,"k":{"k":[2],"k":3},"j":[{"a":0,"a":0}],"k":"last"}',
        "spaced": b' {\n  "a" : 1 ,\r\n\t"b":"x"\n}\n',
    },
    "fuzz_predicate": {
        "tree": ('{"nodes":[{"kind":"exists","key":%s},'
                 '{"kind":"numeric_at_least","key":%s,"threshold":8},'
                 '{"kind":"and","children":[0,1]},{"kind":"not","child":2}],"root_idx":3}'
                 % (key("hardware", "gpu"), key("hardware", "memory_gb"))).encode(),
        "leaves": ('{"nodes":[{"kind":"semver_compatible","key":%s,"version":"3.11"},'
                   '{"kind":"string_prefix","key":%s,"prefix":"lin"},'
                   '{"kind":"numeric_in_range","key":%s,"min":4,"max":16.5},'
                   '{"kind":"metadata_equals","key":"region","value":"eu-west"},'
                   '{"kind":"metadata_numeric_at_least","key":"max_batch","threshold":1e1},'
                   '{"kind":"string_matches","key":%s,"pattern":"l*x"},'
                   '{"kind":"or","children":[0,1,2,3,4,5,5]}],"root_idx":6}'
                   % (key("software", "runtime.python"), key("software", "os"),
                      key("hardware", "cpu_cores"), key("software", "os"))).encode(),
        "positional": b'{"nodes":[["metadata_exists","model"],["not",0],["or",[1,0]]],'
                      b'"root_idx":2}',
        "set-compact": b"\x01\x03\x0chardware.gpu\x11software.os=linux\x08gpu-node"
                       b"\x01\x06region\x02eu",
        "set-json": b'{"tags":["hardware.gpu","software.os:linux","scope:subnet-local"],'
                    b'"metadata":{"region":"eu"}}',
    },
}
for name, body in samples[target].items():
    open(os.path.join(out, "seed-" + name), "wb").write(body)
PY
}
text_seeds fuzz_json
text_seeds fuzz_predicate

# Seeds for the fold frames and capacity documents: one frame of each kind and a few queries.
mkdir -p "$OUT/corpus/fuzz_fold"
/usr/bin/python3 - "$OUT/corpus/fuzz_fold" <<'PY'
import os, sys
out = sys.argv[1]
sig = bytes([0x40]) + bytes(range(64))
samples = {
    "island": bytes.fromhex("04002a01e80700000701082a01086d6f64656c3a61620000003fdc0b") + sig,
    "reservation": bytes.fromhex("03002a01e807000007012a8801") + sig,
    "membership": bytes.fromhex("0100050601000003736f6674776172652e6f733d6c696e7578"
                                "0101066e76696469610201400130000001026575000001"
                                "0a000001901f010202000101016b0176") + sig,
    "query": b'{"matcher":{"kind":"version_range","axis_key":"software.v","min":"1.0.0"},'
             b'"group_by":{"kind":"tag_value","axis":"software","key":"lang"},'
             b'"max_rtt_ms":20,"sum_axis_key":"hardware.slots","limit":3}',
    "positional": b'[null,["tag_stem","hardware.gpu"],null,null,0]',
}
for name, body in samples.items():
    open(os.path.join(out, "seed-" + name), "wb").write(body)
PY

# Every target compiled and linked (JOBS at a time), then run (FUZZ_RUN_JOBS at a time, by
# default one per processor: each run is one thread), and the outcomes reported in order.
targets=()
pids=()
for target in "$ROOT"/tests/fuzz/fuzz_*.cpp; do
  name="$(basename "${target%.cpp}")"
  targets+=("$name")
  while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || true; done
  ( "${LAUNCH[@]}" "$CXX" "${FLAGS[@]}" -c "$target" -o "$OUT/$name.o" &&
    "$CXX" "${FLAGS[@]}" "$OUT/$name.o" "$OUT/libfuzz_shared.a" "${LIBS[@]}" -o "$OUT/$name.tmp" &&
    mv "$OUT/$name.tmp" "$OUT/$name" ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if (( failed )); then
  echo "fuzz: compiling a target failed" >&2
  exit 1
fi
RUN_JOBS="${FUZZ_RUN_JOBS:-$(nproc)}"
echo "fuzz: ${#targets[@]} targets, ${SECONDS_EACH} s each, $RUN_JOBS at a time"
for name in "${targets[@]}"; do
  mkdir -p "$OUT/corpus/$name"
  rm -f "$OUT/$name.status"
  while (( $(jobs -rp | wc -l) >= RUN_JOBS )); do wait -n || true; done
  ( rc=0
    "$OUT/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "$OUT/corpus/$name" \
      > "$OUT/$name.log" 2>&1 || rc=$?
    echo "$rc" > "$OUT/$name.status" ) &
done
wait
status=0
for name in "${targets[@]}"; do
  echo "== $name: ${SECONDS_EACH} s"
  if [[ "$(cat "$OUT/$name.status" 2>/dev/null)" != 0 ]]; then
    echo "FAILED: $name (see $OUT/$name.log)"
    tail -n 40 "$OUT/$name.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" "$OUT/$name.log" | tail -n 2 || true
  fi
done
exit $status

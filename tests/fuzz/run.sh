#!/usr/bin/env bash
# Runs one fuzz target for a fixed time on its corpus, seeded first (seeds.py):
#   tests/fuzz/run.sh <program> <seconds> <corpus directory>
# VYX_FUZZ_SECONDS, when set, takes the place of <seconds>.
# The whole output goes to <corpus directory>.log; what is printed is its last 40 lines when the
# run fails (the fault, its stack and the input that caused it), else the run's totals. The
# status is the fuzzer's: nonzero when it found a fault.
set -uo pipefail
if (( $# != 3 )); then
  echo "usage: run.sh <program> <seconds> <corpus directory>" >&2
  exit 2
fi
PROGRAM="$1" SECONDS_EACH="${VYX_FUZZ_SECONDS:-$2}" CORPUS="$3"
# libFuzzer takes 0 for no limit: a smoke run that never ends is not what is asked for here.
if ! [[ "$SECONDS_EACH" =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: the seconds must be a whole number above 0, not '$SECONDS_EACH'" >&2
  exit 2
fi
name="$(basename "$PROGRAM")"
/usr/bin/python3 "$(dirname "$0")/seeds.py" "$name" "$CORPUS" || exit 2
log="$CORPUS.log"
# Findings go beside the log, named by the target (fuzz_json-crash-<hash>).
"$PROGRAM" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
  -artifact_prefix="$(dirname "$CORPUS")/$name-" "$CORPUS" > "$log" 2>&1
rc=$?
echo "== $name: $SECONDS_EACH s"
if (( rc != 0 )); then
  echo "FAILED: $name (see $log)"
  tail -n 40 "$log"
else
  grep -E "^stat::number_of_executed_units|Done [0-9]+ runs" "$log" | tail -n 2 || true
fi
exit $rc

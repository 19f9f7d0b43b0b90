#!/bin/sh
# fuzz/run.sh MINUTES: builds every fuzz target with clang (address and
# undefined-behaviour sanitizers) in build-fuzz, runs each for MINUTES (a
# fraction such as 0.5 is allowed) on a copy of its seed corpus
# fuzz/corpus/<target>/, as many targets at once as there are processors,
# and prints executions and findings per target. Exits non-zero when a
# target does not build or finds anything; the crashing inputs are left in
# build-fuzz/fuzz/artifacts/.
set -u
MINUTES=${1:-1}
SECS=$(awk -v m="$MINUTES" 'BEGIN { s = int(m * 60 + 0.5); if (m !~ /^[0-9]*\.?[0-9]+$/ || s < 1) exit 1; print s }') || {
  echo "fuzz: MINUTES must be a positive number, not '$MINUTES'" >&2
  exit 2
}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-fuzz
JOBS=$(nproc 2>/dev/null || echo 2)
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

mkdir -p "$BUILD"
if ! cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
    -DCV_BUILD_FUZZ=ON -DCV_BUILD_TESTS=OFF -DCV_BUILD_VIEWER=OFF >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 1
fi

TARGETS=$(cat "$BUILD/fuzz/targets.txt")
ART=$BUILD/fuzz/artifacts
rm -rf "$ART" && mkdir -p "$ART"
status=0

# fuzz_one TARGET: one campaign; its exit status goes to TARGET.rc.
fuzz_one() {
  t=$1
  work=$BUILD/fuzz/corpus/$t
  rm -rf "$work" && mkdir -p "$work"
  seeds=$ROOT/fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=
  # stderr of the target itself is closed (the readers report unknown
  # entities there); libFuzzer and the sanitizers keep their own.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$BUILD/bin/$t" -max_total_time="$SECS" \
    -close_fd_mask=2 -print_final_stats=1 -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$ART/$t-" "$work" $seeds >"$BUILD/fuzz/$t.log" 2>&1
  echo $? >"$BUILD/fuzz/$t.rc"
}

built=
for t in $TARGETS; do
  rm -f "$BUILD/fuzz/$t.rc"
  if cmake --build "$BUILD" -j "$JOBS" --target "$t" >"$BUILD/fuzz/$t.build.log" 2>&1; then
    built="$built $t"
  else
    echo build >"$BUILD/fuzz/$t.rc"
  fi
done

echo "fuzz: $(echo $built | wc -w) targets, ${SECS} s each, $JOBS at a time" >&2
running=0
for t in $built; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait
    running=0
  fi
done
wait

printf '%-16s %12s %9s  %s\n' target executions findings note
for t in $TARGETS; do
  rc=$(cat "$BUILD/fuzz/$t.rc" 2>/dev/null || echo missing)
  if [ "$rc" = build ]; then
    printf '%-16s %12s %9s  %s\n' "$t" - - "build failed: $BUILD/fuzz/$t.build.log"
    status=1
    continue
  fi
  log=$BUILD/fuzz/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$ART" -name "$t-*" -type f | wc -l)
  note=
  if [ "$rc" != 0 ] || [ "$found" -ne 0 ]; then
    status=1
    [ "$found" -eq 0 ] && found=1
    note="see $log"
  fi
  printf '%-16s %12s %9s  %s\n' "$t" "${runs:-?}" "$found" "$note"
done
exit $status

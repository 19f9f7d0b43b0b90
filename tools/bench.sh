#!/bin/sh
# What `make bench` runs, after the build with -DCV_BUILD_BENCH=ON:
#   sh tools/bench.sh BUILD
# Every figure is a ratio to FFTW's own 32768-point transform measured in the
# same run (fft_inverse), so the figures compare across machines; the whole
# work unit's figure takes the transform timed just before and after each
# run of the program, since a shared machine's speed drifts over minutes. Prints one
# table, then one machine-readable line per figure ("ratio NAME X",
# "rss_mib work_unit X").
#
# Environment: BENCH_REPS (repetitions of each benchmark, default 5),
# BENCH_RUNS (runs of the whole program, default 3), BENCH_KEEP=1 keeps the
# scratch folder and prints its path, BENCH_FROM=FOLDER prints the table
# again from such a kept folder without measuring.
#
# The whole script is one function, read completely before it runs, so
# editing this file cannot disturb a run in progress.
set -e

measure() {

BIN=$(cd "$BUILD/bin" && pwd)
for b in bench_hotpath corvane cv_mkwu; do
  if [ ! -x "$BIN/$b" ]; then
    echo "bench: $BIN/$b is missing (configure with -DCV_BUILD_BENCH=ON and build)" >&2
    exit 1
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "bench: /usr/bin/time is missing (Debian package time)" >&2
  exit 1
fi

# JSON, one key per line, read below with awk. The repetitions of all
# benchmarks are interleaved, so a change of the machine's load while they
# run touches the transform and the figures alike.
GB="--benchmark_repetitions=$REPS --benchmark_report_aggregates_only=true --benchmark_format=json"
GB="$GB --benchmark_enable_random_interleaving=true"

echo "bench: hot path ($REPS repetitions each)" >&2
"$BIN/bench_hotpath" $GB > "$WORK/hotpath.json" 2> "$WORK/hotpath.err" || {
  cat "$WORK/hotpath.err" >&2; exit 1; }

if [ -x "$BIN/bench_decode_velmaroc" ]; then
  echo "bench: x-velmaroc decoding" >&2
  # Every repetition is kept: this benchmark reports no minimum of its own.
  "$BIN/bench_decode_velmaroc" --benchmark_repetitions=$REPS --benchmark_format=json \
    > "$WORK/decode.json" 2> "$WORK/decode.err" || {
    cat "$WORK/decode.err" >&2; exit 1; }
else
  : > "$WORK/decode.json"
fi

# A work unit of the default geometry: fft_len 32768, 8 MiB of data, large
# and small DM chunks 128 and 8, ten coadd levels, DM 1 to 15000.
"$BIN/cv_mkwu" --out "$WORK/in.dat" --seed 1 --fft-len 32768 --datasize 8388608 \
  --dm-low 1 --dm-high 15000 --dm-chunk-large 128 --dm-chunk-small 8 --max-coadd 10 \
  --fold-buf-bytes-short 65536 --high-pass 100 > "$WORK/mkwu.log" 2>&1 || {
  cat "$WORK/mkwu.log" >&2; exit 1; }

# run NAME OPTION: one standalone run in a fresh folder under /usr/bin/time.
run() {
  d="$WORK/$1"
  rm -rf "$d" && mkdir -p "$d"
  cp "$WORK/in.dat" "$d/in.dat"
  (cd "$d" && /usr/bin/time -v -o time.txt "$BIN/corvane" -standalone "$2" > stdout.txt) || {
    echo "bench: corvane $2 failed; its messages:" >&2
    tail -20 "$d/stderr.txt" >&2
    exit 1
  }
  if ! grep -q '</corvane_output>' "$d/pulse.out"; then
    echo "bench: corvane $2 left no finished pulse.out" >&2
    exit 1
  fi
  awk -v name="$1" '
    /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); w = 0
      for (i = 1; i <= n; i++) w = w * 60 + t[i] }
    /User time/ { u = $NF } /System time/ { s = $NF }
    /Maximum resident set size/ { r = $NF }
    END { printf "%s %.2f %.2f %d\n", name, w, u + s, r }' "$d/time.txt" >> "$WORK/runs.txt"
}

# fft_probe: the median processor time of fft_inverse now, in ns, appended
# to fft_runs.txt. A shared machine's speed drifts over the minutes of a whole
# run, so each run is compared with the transform timed around it.
fft_probe() {
  "$BIN/bench_hotpath" --benchmark_filter='^fft_inverse$' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2> /dev/null | awk '
    /"name":/ { med = ($0 ~ /fft_inverse_median/) }
    med && /"cpu_time":/ { v = $2; sub(/,$/, "", v) }
    med && /"time_unit":/ { u = $2; gsub(/[",]/, "", u)
      f = (u == "ns") ? 1 : (u == "us") ? 1e3 : (u == "ms") ? 1e6 : 1e9
      printf "%.1f\n", v * f; exit }' >> "$WORK/fft_runs.txt"
}

: > "$WORK/runs.txt"
: > "$WORK/fft_runs.txt"
i=1
while [ $i -le "$RUNS" ]; do
  echo "bench: whole run $i of $RUNS: set-up only (-dm_chunk_large0)" >&2
  run base "-dm_chunk_large0"
  echo "bench: whole run $i of $RUNS: one large DM chunk (-dm_chunk_large1)" >&2
  fft_probe
  run one "-dm_chunk_large1"
  fft_probe
  i=$((i + 1))
done
echo "$REPS $RUNS" > "$WORK/counts.txt"
}

report() {
read REPS RUNS < "$WORK/counts.txt"
[ -f "$WORK/fft_runs.txt" ] || : > "$WORK/fft_runs.txt"
awk -v reps="$REPS" -v runs="$RUNS" '
function ns(v, unit) {
  if (unit == "ns") return v; if (unit == "us") return v * 1e3
  if (unit == "ms") return v * 1e6; return v * 1e9 }
function val(line,   v) { v = line; sub(/^[^:]*: */, "", v); sub(/,$/, "", v); gsub(/"/, "", v); return v }
FILENAME ~ /fft_runs.txt$/ { nprobe++; probe[nprobe] = $1; next }
FILENAME ~ /runs.txt$/ {
  k = $1; nrun[k]++; wall[k, nrun[k]] = $2; cpu[k, nrun[k]] = $3
  if ($4 > rss[k]) rss[k] = $4
  next }
# Google Benchmark JSON: one object per result, one key per line.
/^ *"name":/ { name = ((FILENAME ~ /decode.json$/) ? "dec:" : "") val($0); next }
/^ *"real_time":/ { rt = val($0); next }
/^ *"cpu_time":/ { ctm = val($0); next }
# Processor time: on a shared machine it is what the figures have in common.
/^ *"time_unit":/ { t[name] = ns(ctm, val($0)); rtm[name] = ns(rt, val($0))
  if (name !~ /_(mean|median|stddev|cv|min)$/ && (!((name "_min") in itmin) || t[name] < itmin[name "_min"]))
    itmin[name "_min"] = t[name]
  next }
/^ *"bytes_per_second":/ { bps[name] = val($0); next }
/^ *"total_freqs":/ { tot[name] = val($0); next }
/^ *"freqs":/ { cnt[name] = val($0); next }
function sortv(k, a, n,   i, j, x) {
  for (i = 1; i <= n; i++) a[i] = (use_cpu ? cpu[k, i] : wall[k, i])
  for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x } }
function wmin(k,   a) { sortv(k, a, nrun[k]); return a[1] }
function wmed(k,   a, n) { n = nrun[k]; sortv(k, a, n)
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
# One base frequency of a fast folding search at the three windows, by
# Simpson over the octave; the whole search adds its entry cost once.
function fold_freq(kind, s) {
  e = t["fast_fold_" kind "_entry_" s]
  return ((t["fast_fold_" kind "/first_" s] - e) + 4 * (t["fast_fold_" kind "/middle_" s] - e) \
          + (t["fast_fold_" kind "/last_" s] - e)) / 6 / cnt["fast_fold_" kind "/middle_median"] }
function fold_total(kind, s) {
  return t["fast_fold_" kind "_entry_" s] + tot["fast_fold_" kind "/middle_median"] * fold_freq(kind, s) }
function row(label, a, b, unit, r, target, rmin) {
  printf "%-34s %10s %10s %-4s %8s %8s  %s\n", label, a, b, unit, rmin, r, target }
function num(x, d) { return sprintf("%." d "f", x) }
END {
  for (s = 1; s <= 2; s++) {
    st = (s == 1) ? "min" : "median"
    fft[st] = t["fft_inverse_" st]
    # Work per default work unit and per large DM chunk.
    chunks = 2047; small = 16; trials = 16
    dd_small[st] = chunks * (trials * t["dm_trial_" st] + t["data_chunk_" st])
    dd_large[st] = small * dd_small[st]
    ff_long[st] = fold_total("long", st)
    ff_short[st] = fold_total("short", st)
  }
  m = "median"
  printf "Corvane benchmarks: processor time, ratios to fft_inverse (FFTW, 32768 points), from medians;\n"
  printf "%d repetitions of each benchmark, %d runs of the program\n\n", reps, runs
  row("figure", "min", "median", "unit", "ratio", "target", "of mins")
  row("fft_inverse (bare FFTW)", num(fft["min"] / 1e3, 2), num(fft[m] / 1e3, 2), "us", "1.000", "", "1.000")
  split("fft_forward dedisperse graph_row dm_trial dm_trial_nograph data_chunk", names, " ")
  for (i = 1; i <= 6; i++) {
    n = names[i]; tg = ""
    if (n == "dm_trial") tg = "<= 1.25"
    row(n, num(t[n "_min"] / 1e3, 2), num(t[n "_median"] / 1e3, 2), "us", num(t[n "_median"] / fft[m], 3), tg,
        num(t[n "_min"] / fft["min"], 3)) }
  row("fast_fold_long per base frequency", num(fold_freq("long", "min") / 1e3, 2), num(fold_freq("long", m) / 1e3, 2), "us",
      num(fold_freq("long", m) / fft[m], 3), "", num(fold_freq("long", "min") / fft["min"], 3))
  row("fast_fold_long whole search", num(ff_long["min"] / 1e9, 2), num(ff_long[m] / 1e9, 2), "s", "", "")
  row("  share of its large chunk", "", "", "", num(ff_long[m] / dd_large[m], 3), "<= 0.10",
      num(ff_long["min"] / dd_large["min"], 3))
  row("fast_fold_short per base frequency", num(fold_freq("short", "min") / 1e3, 2), num(fold_freq("short", m) / 1e3, 2), "us",
      num(fold_freq("short", m) / fft[m], 3), "", num(fold_freq("short", "min") / fft["min"], 3))
  row("fast_fold_short whole search", num(ff_short["min"] / 1e9, 3), num(ff_short[m] / 1e9, 3), "s", "", "")
  row("  share of its small chunk", "", "", "", num(ff_short[m] / dd_small[m], 3), "",
      num(ff_short["min"] / dd_small["min"], 3))
  dec = ""; for (k in t) if (k ~ /^dec:/ && k ~ /decode/ && k ~ /_median$/) dec = k
  mem = ""; for (k in t) if (k ~ /^dec:/ && k ~ /memcpy/ && k ~ /_median$/) mem = k
  if (dec != "" && mem != "") {
    # Per byte when both report it (the payloads may differ), else per call.
    rd = (bps[dec] > 0 && bps[mem] > 0) ? bps[mem] / bps[dec] : t[dec] / t[mem]
    dmin = dec; sub(/_median$/, "_min", dmin)
    if (!(dmin in t)) t[dmin] = itmin[dmin]
    row("decode_velmaroc (8 MiB)", num(t[dmin] / 1e6, 2), num(t[dec] / 1e6, 2), "ms", num(rd, 2), "(over memcpy)") }
  # Whole run: set-up (every chunk skipped) and one large chunk; the full
  # work unit repeats the chunk part 118 times.
  nfft = 15104 * 2 * 2047 + 1888 * 2047
  for (use_cpu = 0; use_cpu <= 1; use_cpu++)
    for (s = 1; s <= 2; s++) {
      st = (s == 1) ? "min" : "median"
      b0 = (st == "min") ? wmin("base") : wmed("base"); b1 = (st == "min") ? wmin("one") : wmed("one")
      base[use_cpu, st] = b0; one[use_cpu, st] = b1; proj[use_cpu, st] = b0 + 118 * (b1 - b0) }
  for (s = 1; s <= 2; s++) { st = (s == 1) ? "min" : "median"; fftonly[st] = nfft * fft[st] / 1e9 }
  for (u = 0; u <= 1; u++) {
    w = u ? "processor" : "wall"
    row("run: set-up only (" w ")", num(base[u, "min"], 2), num(base[u, m], 2), "s", "", "")
    row("run: one large DM chunk (" w ")", num(one[u, "min"], 2), num(one[u, m], 2), "s", "", "")
    row("  of which the chunk", num(one[u, "min"] - base[u, "min"], 2), num(one[u, m] - base[u, m], 2), "s", "", "") }
  row("  chunk from the hot path", num((dd_large["min"] + 16 * ff_short["min"] + ff_long["min"]) / 1e9, 2),
      num((dd_large[m] + 16 * ff_short[m] + ff_long[m]) / 1e9, 2), "s", "", "")
  row("work unit projected (wall)", num(proj[0, "min"], 0), num(proj[0, m], 0), "s", num(proj[0, m] / fftonly[m], 3), "",
      num(proj[0, "min"] / fftonly["min"], 3))
  row("work unit projected (processor)", num(proj[1, "min"], 0), num(proj[1, m], 0), "s", num(proj[1, m] / fftonly[m], 3), "",
      num(proj[1, "min"] / fftonly["min"], 3))
  row("work unit FFT-only", num(fftonly["min"], 0), num(fftonly[m], 0), "s", "1.000", "")
  # The same projection per run, over the transform timed just before and
  # just after that run.
  nr = 0
  for (i = 1; i <= nrun["one"] && 2 * i <= nprobe; i++) {
    f = (probe[2 * i - 1] + probe[2 * i]) / 2
    if (f <= 0) continue
    nr++; pr[nr] = (cpu["base", i] + 118 * (cpu["one", i] - cpu["base", i])) / (nfft * f / 1e9) }
  for (i = 2; i <= nr; i++) { x = pr[i]; for (j = i - 1; j >= 1 && pr[j] > x; j--) pr[j + 1] = pr[j]; pr[j + 1] = x }
  if (nr > 0) {
    wu_ratio = (nr % 2) ? pr[(nr + 1) / 2] : (pr[nr / 2] + pr[nr / 2 + 1]) / 2
    row("work unit per run, FFT timed around it", "", "", "", num(wu_ratio, 3), "<= 1.35", num(pr[1], 3))
  } else wu_ratio = proj[1, m] / fftonly[m]
  row("peak RSS", "", num(rss["one"] / 1024, 1), "MiB", "", "<= 80")
  printf "\n"
  printf "ratio dm_trial %.3f\n", t["dm_trial_median"] / fft[m]
  printf "ratio data_chunk %.3f\n", t["data_chunk_median"] / fft[m]
  printf "ratio fast_fold_long %.3f\n", ff_long[m] / dd_large[m]
  printf "ratio fast_fold_short %.3f\n", ff_short[m] / dd_small[m]
  if (dec != "" && mem != "") printf "ratio decode_velmaroc %.3f\n", rd
  printf "ratio work_unit %.3f\n", wu_ratio
  printf "rss_mib work_unit %.1f\n", rss["one"] / 1024
}' "$WORK/hotpath.json" "$WORK/decode.json" "$WORK/fft_runs.txt" "$WORK/runs.txt"
}

main() {
  BUILD=${1:-build}
  REPS=${BENCH_REPS:-5}
  RUNS=${BENCH_RUNS:-3}
  if [ -n "${BENCH_FROM:-}" ]; then
    WORK=$BENCH_FROM
  else
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/cv_bench.XXXXXX")
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
      echo "scratch folder: $WORK" >&2
    else
      trap 'rm -rf "$WORK"' EXIT
    fi
    measure
  fi
  report
}

main "$@"

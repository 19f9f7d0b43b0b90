#!/bin/sh
# What `make bench` runs (about 20 minutes), after the build with -DCV_BUILD_BENCH=ON:
#   sh tools/bench.sh BUILD
# Every figure is a ratio to FFTW's own 32768-point transform measured in the
# same process, so the figures compare across machines and hold on a shared
# one: the hot path's against fft_inverse, its repetitions interleaved with
# theirs; the whole run's against the bare transforms the search itself runs
# between its DM trials (CORVANE_FFT_PROBE), under the same load as its
# work. Prints one table, then one machine-readable line per figure
# ("ratio NAME X", "share NAME X", "share_run NAME X", "rss_mib work_unit
# X"). dm_trial_paired is the DM trial over a bare transform run right after
# each trial on its buffer (the search's own probe), a ratio taken trial by
# trial. The shares of the parts besides the DM trials come twice: from the
# hot path's timings ("share") and from the same runs, which time their
# fast folding searches, graph rows and checkpoints too ("share_run", the
# median over the runs; a folder from a client without those timings gives
# the first only).
#
# Environment: BENCH_REPS (repetitions of each benchmark, default 5),
# BENCH_RUNS (runs of the whole program, default 5), BENCH_KEEP=1 keeps the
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

# A work unit of the default geometry: fft_len 32768, 8 MiB of data, large
# and small DM chunks 128 and 8, ten coadd levels, DM 1 to 15000.
"$BIN/cv_mkwu" --out "$WORK/in.dat" --seed 1 --fft-len 32768 --datasize 8388608 \
  --dm-low 1 --dm-high 15000 --dm-chunk-large 128 --dm-chunk-small 8 --max-coadd 10 \
  --fold-buf-bytes-short 65536 --high-pass 100 > "$WORK/mkwu.log" 2>&1 || {
  cat "$WORK/mkwu.log" >&2; exit 1; }

# run NAME OPTION [PROBE]: one standalone run in a fresh folder under
# /usr/bin/time; with PROBE, the search also times a bare transform after
# each DM trial and its "fft_probe.txt" joins probes.txt.
run() {
  d="$WORK/$1"
  rm -rf "$d" && mkdir -p "$d"
  cp "$WORK/in.dat" "$d/in.dat"
  if [ -n "${PLANS:-}" ]; then cp "$PLANS" "$d/wisdom.dat"; fi
  (cd "$d" && if [ -n "${3:-}" ]; then export CORVANE_FFT_PROBE=1; fi &&
    /usr/bin/time -v -o time.txt "$BIN/corvane" -standalone "$2" > stdout.txt) || {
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
  if [ -n "${3:-}" ]; then
    if [ ! -f "$d/fft_probe.txt" ]; then
      echo "bench: corvane $2 wrote no fft_probe.txt" >&2
      exit 1
    fi
    # count fft_ns read_ns cpu_ns, then NAME_ns NAME_reads of each part the
    # run timed besides its DM trials (none from an older client).
    awk '{ v[$1] = $2 }
      END { line = v["count"] " " v["fft_ns"] " " v["read_ns"] " " v["cpu_ns"]
        n = split("fast_fold_long fast_fold_short graph_row checkpoint", p, " "); all = 1
        for (i = 1; i <= n; i++) if (!((p[i] "_ns") in v) || !((p[i] "_reads") in v)) all = 0
        if (all) for (i = 1; i <= n; i++) line = line " " v[p[i] "_ns"] " " v[p[i] "_reads"]
        print line }' "$d/fft_probe.txt" >> "$WORK/probes.txt"
  fi
  cp "$d/pulse.out" "$WORK/$1.pulse.out"
}

: > "$WORK/runs.txt"
: > "$WORK/probes.txt"
# The FFT plans of every run and of the hot path's benchmark: measured
# once, by a set-up run of its own (the set-up a volunteer's task pays,
# planning included), and then read by all from its "wisdom.dat". On a
# busy machine FFTW_MEASURE may choose other plans in each process, and
# the figures would compare different transforms.
echo "bench: planning run (-dm_chunk_large0, no wisdom)" >&2
run plan "-dm_chunk_large0"
PLANS="$WORK/plan/wisdom.dat"
[ -s "$PLANS" ] || { echo "bench: the planning run wrote no wisdom.dat" >&2; exit 1; }
i=1
while [ $i -le "$RUNS" ]; do
  echo "bench: whole run $i of $RUNS: set-up only (-dm_chunk_large0)" >&2
  run base "-dm_chunk_large0"
  echo "bench: whole run $i of $RUNS: one large DM chunk (-dm_chunk_large1), transforms interleaved" >&2
  run one "-dm_chunk_large1" probe
  i=$((i + 1))
done
echo "bench: hot path ($REPS repetitions each)" >&2
CV_BENCH_WISDOM="$PLANS" "$BIN/bench_hotpath" $GB > "$WORK/hotpath.json" 2> "$WORK/hotpath.err" || {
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

echo "$REPS $RUNS" > "$WORK/counts.txt"
}

report() {
read REPS RUNS < "$WORK/counts.txt"
[ -f "$WORK/probes.txt" ] || : > "$WORK/probes.txt"
awk -v reps="$REPS" -v runs="$RUNS" '
BEGIN { nparts = split("fast_fold_long fast_fold_short graph_row checkpoint", part, " ") }
function ns(v, unit) {
  if (unit == "ns") return v; if (unit == "us") return v * 1e3
  if (unit == "ms") return v * 1e6; return v * 1e9 }
function val(line,   v) { v = line; sub(/^[^:]*: */, "", v); sub(/,$/, "", v); gsub(/"/, "", v); return v }
FILENAME ~ /probes.txt$/ { nprobe++; pcount[nprobe] = $1; pfft[nprobe] = $2; pread[nprobe] = $3; pcpu[nprobe] = $4
  # The parts the run timed besides its DM trials: ns and clock reads.
  pparts[nprobe] = NF >= 4 + 2 * nparts
  for (j = 1; j <= nparts; j++) { pns[nprobe, j] = $(3 + 2 * j); preads[nprobe, j] = $(4 + 2 * j) }
  next }
FILENAME ~ /runs.txt$/ {
  k = $1; nrun[k]++; wall[k, nrun[k]] = $2; cpu[k, nrun[k]] = $3
  if ($4 > rss[k]) rss[k] = $4
  next }
# Google Benchmark JSON: one object per result, one key per line.
/^ *"name":/ { name = ((FILENAME ~ /decode.json$/) ? "dec:" : "") val($0); next }
/^ *"real_time":/ { rt = val($0); next }
/^ *"cpu_time":/ { ctm = val($0); next }
# Processor time: on a shared machine it is what the figures have in common.
/^ *"time_unit":/ { t[name] = ns(ctm, val($0))
  if (name !~ /_(mean|median|stddev|cv|min|max)$/) {
    if (!((name "_min") in itmin) || t[name] < itmin[name "_min"]) itmin[name "_min"] = t[name]
    if (!((name "_max") in itmax) || t[name] > itmax[name "_max"]) itmax[name "_max"] = t[name] }
  next }
/^ *"bytes_per_second":/ { bps[name] = val($0); next }
/^ *"transforms":/ { tr[name] = val($0); next }
/^ *"total_freqs":/ { tot[name] = val($0); next }
/^ *"freqs":/ { cnt[name] = val($0); next }
function sort(a, n,   i, j, x) {
  for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x } }
function med(a, n) { sort(a, n); return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
# One base frequency of a fast folding search at the three windows, by
# Simpson over the octave; the whole search adds its entry cost once.
function fold_freq(kind, s) {
  e = t["fast_fold_" kind "_entry_" s]
  return ((t["fast_fold_" kind "/first_" s] - e) + 4 * (t["fast_fold_" kind "/middle_" s] - e) \
          + (t["fast_fold_" kind "/last_" s] - e)) / 6 / cnt["fast_fold_" kind "/middle_median"] }
function fold_total(kind, s) {
  return t["fast_fold_" kind "_entry_" s] + tot["fast_fold_" kind "/middle_median"] * fold_freq(kind, s) }
function num(x, d) { return sprintf("%." d "f", x) }
# label, median, unit, then the ratio as median and spread (min .. max).
function row(label, v, unit, r, lo, hi, target) {
  printf "%-40s %10s %-3s %7s %16s  %s\n", label, v, unit, r, (lo == "" || hi == "" ? lo : lo " .. " hi), target }
function bench_row(n, target) {
  row(n, num(t[n "_median"] / 1e3, 2), "us", num(t[n "_median"] / fft, 3), num(t[n "_min"] / fft, 3),
      num(t[n "_max"] / fft, 3), target) }
# The hot path share x beside the share measured in the runs (median and
# spread, when the runs timed their parts); how says where the latter is
# not measured in the run.
function share_row(label, x, key, target, how) {
  shares = shares sprintf("share %s %.4f\n", key, x)
  if (!inrun || !(key in smed)) { row("  " label, num(x, 4), "", "", "", "", target); return }
  row("  " label, num(x, 4), "", num(smed[key], 4), how != "" ? how : num(slo[key], 4),
      how != "" ? "" : num(shi[key], 4), target)
  shares_run = shares_run sprintf("share_run %s %.4f\n", key, smed[key]) }
# The median and spread of the runs shares sr[key, 1 .. nsr].
function spread(key,   i) {
  split("", tmp); for (i = 1; i <= nsr; i++) tmp[i] = sr[key, i]
  smed[key] = med(tmp, nsr); slo[key] = tmp[1]; shi[key] = tmp[nsr] }
END {
  m = "median"
  fft = t["fft_inverse_median"]
  # A default work unit: 118 large chunks of 128 DMs, each of 16 small
  # chunks of 8 DMs over 2047 data chunks; two signs per DM.
  chunks = 2047; small = 16; trials = 16; large = 118
  ntrial = small * chunks * trials
  dd_large = small * chunks * (trials * t["dm_trial_" m] + t["data_chunk_" m])
  ff_long = fold_total("long", m); ff_short = fold_total("short", m)
  pred = dd_large + small * ff_short + ff_long
  pred_trial = pred / ntrial / fft
  printf "Corvane benchmarks: processor time as ratios to a 32768-point FFTW transform in the same process;\n"
  printf "hot path: medians of %d interleaved repetitions (spread min .. max); whole run: %d runs\n\n", reps, runs
  row("figure", "median", "", "ratio", "spread", "", "target")
  bench_row("fft_inverse")
  bench_row("fft_forward")
  bench_row("dedisperse")
  bench_row("graph_row")
  bench_row("dm_trial", "<= 1.20")
  row("dm_trial_paired (over its own transforms)", "", "", num(tr["dm_trial_paired_median"], 3),
      num(tr["dm_trial_paired_min"], 3), num(tr["dm_trial_paired_max"], 3), "<= 1.20")
  bench_row("dm_trial_nograph")
  bench_row("data_chunk")
  row("fast_fold_long per base frequency", num(fold_freq("long", m) / 1e3, 2), "us", num(fold_freq("long", m) / fft, 3), "", "", "")
  row("fast_fold_short per base frequency", num(fold_freq("short", m) / 1e3, 2), "us", num(fold_freq("short", m) / fft, 3), "", "", "")
  row("hot path: large chunk per DM trial", num(pred / ntrial / 1e3, 2), "us", num(pred_trial, 3), "", "", "")

  # The whole run, per run: its processor time less the bare transforms
  # and their clock reads, over the mean bare transform of that run.
  nfft = 15104 * 2 * 2047 + 1888 * 2047
  nb = nrun["base"]; for (i = 1; i <= nb; i++) b[i] = cpu["base", i] * 1e9
  base = med(b, nb)
  # A volunteer task measures its own plans: the set-up is the planning run.
  setup = nrun["plan"] > 0 ? cpu["plan", 1] * 1e9 : base
  # The parts a run timed besides its trials took two clock reads each
  # time: both reads come off the run, and one of them off the part (as
  # off each bare transform). The fold feed costs less than a clock read
  # and is not timed: its share in the runs is the hot path figure over the
  # run projection. Checkpoints come once a minute of the run, whatever it
  # runs: theirs is their share of their own probed run.
  feed_large = small * chunks * t["fold_feed_" m]
  nr = 0; nsr = 0
  for (i = 1; i <= nprobe; i++) {
    if (pcount[i] <= 0) continue
    nr++
    reads = 0
    if (pparts[i]) for (j = 1; j <= nparts; j++) reads += preads[i, j]
    f = pfft[i] / pcount[i] - pread[i]
    work = pcpu[i] - pfft[i] - (pcount[i] + reads) * pread[i]
    chunk = work - base
    ff[nr] = f; ch[nr] = chunk; rd[nr] = reads * pread[i]
    per[nr] = chunk / ntrial / f; gap[nr] = per[nr] / pred_trial
    wu[nr] = (setup + large * chunk) / (nfft * f)
    if (!pparts[i]) continue
    nsr++; p = setup + large * chunk
    for (j = 1; j <= nparts; j++) net[j] = pns[i, j] - preads[i, j] / 2 * pread[i]
    sr["setup", nsr] = setup / p
    sr["fold_feed", nsr] = large * feed_large / p
    sr["fast_fold_long", nsr] = large * net[1] / p
    sr["fast_fold_short", nsr] = large * net[2] / p
    sr["graph_row", nsr] = large * net[3] / p
    sr["checkpoint", nsr] = net[4] / pcpu[i]
    sr["rest", nsr] = (setup + large * (feed_large + net[1] + net[2] + net[3])) / p + net[4] / pcpu[i] }
  # In-run shares only when every probed run timed its parts.
  inrun = nsr > 0 && nsr == nr
  if (inrun) { split("setup fold_feed fast_fold_long fast_fold_short graph_row checkpoint rest", keys, " ")
    for (k in keys) spread(keys[k]) }
  if (nr > 0) {
    for (i = 1; i <= nr; i++) { x1[i] = per[i]; x2[i] = gap[i]; x3[i] = wu[i]; x4[i] = ff[i]; x5[i] = ch[i] }
    mper = med(x1, nr); mgap = med(x2, nr); mwu = med(x3, nr); mff = med(x4, nr); mch = med(x5, nr)
    row("run: bare transform between DM trials", num(mff / 1e3, 2), "us", "", "", "", "")
    row("run: set-up with planning (every chunk skipped)", num(setup / 1e9, 2), "s", "", "", "", "")
    row("run: one large chunk", num(mch / 1e9, 2), "s", "", "", "", "")
    if (inrun) { for (i = 1; i <= nr; i++) x6[i] = rd[i]
      row("run: clock reads timing its parts", num(med(x6, nr) / 1e9, 2), "s", "", "", "", "") }
    row("real large chunk per DM trial", num(mch / ntrial / 1e3, 2), "us", num(mper, 3), num(x1[1], 3), num(x1[nr], 3), "")
    row("  over the hot path prediction", "", "", num(mgap, 3), num(x2[1], 3), num(x2[nr], 3), "<= 1.05")
    row("work unit over its FFT-only time", num((setup + large * mch) / 1e9, 0), "s", num(mwu, 3), num(x3[1], 3), num(x3[nr], 3), "<= 1.30")
    proj = setup + large * mch
  } else {
    mper = 0; mgap = 0; mwu = 0
    proj = setup + large * pred }
  row("peak RSS", num(rss["one"] / 1024, 1), "MiB", "", "", "", "<= 64")

  # Everything but the de-dispersion and the DM trials, as shares of the
  # projected work unit: the hot path timings of those parts, and beside
  # them the parts as the runs timed them.
  printf "\nshares of the work unit besides the DM trials and data chunks"
  if (inrun) printf " (in run: median and spread of %d runs):\n", nsr
  else printf " (none timed in the runs):\n"
  row("share", "hot path", "", "in run", "spread", "", "target")
  dec = ""; for (k in t) if (k ~ /^dec:/ && k ~ /decode/ && k ~ /_median$/) dec = k
  share_row("set-up (reading, decoding, planning)", setup / proj, "setup")
  if (dec != "") share_row("  of it x-velmaroc decoding of 8 MiB", t[dec] / proj, "decode")
  share_row("fold buffers (feed)", large * feed_large / proj, "fold_feed", "", "(hot path)")
  share_row("fast folding search, long", large * ff_long / proj, "fast_fold_long")
  share_row("fast folding search, short", large * small * ff_short / proj, "fast_fold_short")
  share_row("checkpoints (one a minute)", t["checkpoint_" m] / 60e9, "checkpoint")
  share_row("graphics record (graph rows)", large * small * chunks * (trials / 2) * t["graph_row_" m] / proj, "graph_row")
  rest = (setup + large * (feed_large + ff_long + small * ff_short \
         + small * chunks * (trials / 2) * t["graph_row_" m])) / proj + t["checkpoint_" m] / 60e9
  share_row("together", rest, "rest", "< 0.05")
  printf "\n"
  printf "ratio dm_trial %.3f\n", t["dm_trial_median"] / fft
  printf "ratio dm_trial_paired %.3f\n", tr["dm_trial_paired_median"]
  printf "ratio data_chunk %.3f\n", t["data_chunk_median"] / fft
  printf "ratio hot_path_trial %.3f\n", pred_trial
  printf "ratio real_chunk_trial %.3f\n", mper
  printf "ratio real_over_hot_path %.3f\n", mgap
  printf "ratio work_unit %.3f\n", mwu
  printf "%s", shares
  printf "%s", shares_run
  printf "rss_mib work_unit %.1f\n", rss["one"] / 1024
}' "$WORK/hotpath.json" "$WORK/decode.json" "$WORK/probes.txt" "$WORK/runs.txt"
}

main() {
  BUILD=${1:-build}
  REPS=${BENCH_REPS:-5}
  RUNS=${BENCH_RUNS:-5}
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

# On one line with the call: sh reads no further in this file, which may
# have been edited meanwhile.
main "$@"; exit

#!/bin/sh
# What `make validation` runs, after the main build:
#   sh tools/validate/validation.sh BUILD [OUT]
# Makes CV_VALIDATION_WUS work units (default 240) with cv_mkwu, each with
# single pulses (most near the detection threshold, one strong) and a
# pulse train near its threshold, and runs every one in fresh folders (no
# shared wisdom.dat) with each variant of the search:
#   ref       gcc -O3 (the Release flags)
#   again     the same program once more, its own FFT plans
#   sse2      gcc -O3 with the four-float loops only (corvane_sse2)
#   gcc-O2    gcc -O2
#   clang-O3  clang -O3
#   arm64     the ARM64 client of `make package` (or CV_ARM64_CORVANE) under
#             qemu-aarch64-static (glibc from CV_ARM64_ROOT, default /, the
#             multiarch libc6:arm64), on the first CV_ARM64_WUS work units
#             (default 24) and their at-threshold twins
#   prev      with CV_VALIDATION_PREV naming a corvane: another client (the
#             previous one, say), to show a change keeps the results
# Then each work unit once more with one level's threshold set to the
# power of a pulse its reference run listed, so that the variants' rounding
# decides whether that pulse is listed (marginal entries, and displaced
# ones under a reached limit). A quarter of the work units run with the
# pulse limits 3,1 (reached, so the search ends early), a quarter with no
# limits, the rest with 30,30.
# Every two results of one work unit form a pair that must agree. From
# every reference result cv_tamper makes the tampering corpus, every file
# of which cv_validate must reject, and cv_forge the forgery corpus:
# compared with another host's result, or met as the project meets it
# (a colluding pair by cv_validate spot, a replaced or renamed canonical
# file by cv_catalog ingest --wu --sha256), beside a sample of honest
# results judged the same way (one work unit in CV_SPOT_EVERY, default 2,
# with its at-threshold twins); a 1 GiB result, one just under the size
# limit and one of empty signal elements check that reading stays bounded.
#
# Writes OUT/pairs.csv (one row per pair), OUT/fields.csv (largest
# difference per field and variant pair), OUT/summary.txt; prints the
# summary. Exits non-zero on any false rejection or acceptance. The
# variant builds live in build-validation/ (kept between runs).
#
# The whole script is one function, read completely before it runs, so
# editing this file cannot disturb a run in progress.
set -eu

validation() {

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-build}" && pwd)
OUT=${2:-$BUILD/validation}
WUS=${CV_VALIDATION_WUS:-240}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BJOBS=$((JOBS < 6 ? JOBS : 6))
VB=$ROOT/build-validation
# The server's own search client, for the replica searches.
REPLICA=${CV_REPLICA:-$BUILD/bin/corvane}
# The ARM64 client of `make package` (it loads its libraries from its own
# folder; qemu takes the rest from the multiarch glibc under /).
ARM_BIN=${CV_ARM64_CORVANE:-$(ls "$ROOT"/dist/corvane_*_aarch64-unknown-linux-gnu/corvane_*_aarch64-unknown-linux-gnu 2>/dev/null | head -n 1)}
ARM_ROOT=${CV_ARM64_ROOT:-/}
# Emulation is some fifty times slower: the ARM64 client runs the first
# ARM_WUS work units (and their at-threshold twins) only.
ARM_WUS=${CV_ARM64_WUS:-24}
START=$(date +%s)

for b in cv_mkwu cv_validate cv_tamper cv_forge cv_catalog corvane; do
  [ -x "$BUILD/bin/$b" ] || { echo "validation: $BUILD/bin/$b is missing (build first)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "validation: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

# build_variant NAME TARGETS CMAKE_ARGS...: the search alone, in its own folder.
build_variant() {
  name=$1 targets=$2
  shift 2
  mkdir -p "$VB/$name"
  if ! { cmake -S "$ROOT" -B "$VB/$name" -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_TESTS=OFF \
           -DCV_BUILD_VIEWER=OFF "$@" && cmake --build "$VB/$name" -j "$BJOBS" --target $targets; } \
         >"$VB/$name.log" 2>&1; then
    echo "validation: the $name build failed, see $VB/$name.log" >&2
    exit 1
  fi
}
echo "validation: building the variants in $VB" >&2
build_variant gcc-O3 "corvane corvane_sse2" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DCV_VALIDATE_SSE2=ON
build_variant gcc-O2 corvane -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
build_variant clang-O3 corvane -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

VARIANTS="ref again sse2 gcc-O2 clang-O3"
PREV=${CV_VALIDATION_PREV:-}
if [ -n "$PREV" ]; then
  [ -x "$PREV" ] || { echo "validation: CV_VALIDATION_PREV: $PREV is not an executable" >&2; exit 1; }
  VARIANTS="$VARIANTS prev"
fi
if [ -n "$ARM_BIN" ] && [ -x "$ARM_BIN" ] && command -v qemu-aarch64-static >/dev/null 2>&1; then
  VARIANTS="$VARIANTS arm64"
else
  echo "validation: no arm64 variant (no ARM64 client: make package, or CV_ARM64_CORVANE; or no qemu-aarch64-static)" >&2
fi

rm -rf "$OUT"
mkdir -p "$OUT/wu"
OUT=$(cd "$OUT" && pwd)

# One line per work unit: index, limits, then cv_mkwu's injections. The
# strengths S (excess power per pulse sample over the noise mean) become
# the maker's amplitude by S = (2/pi) amp^2 / (1 + amp^2 w / spread).
awk -v n="$WUS" 'BEGIN {
  srand(20261224)
  for (i = 1; i <= n; i++) {
    lim = (i % 4 == 1) ? "3,1" : (i % 4 == 2) ? "0,0" : "30,30"
    line = sprintf("%03d %s", i, lim)
    for (p = 0; p < 6; p++) {
      w = (p % 3 == 0) ? 1 : (p % 3 == 1) ? 4 : 8
      s = (p == 5) ? 15 + 15 * rand() : (22 / w) * (0.8 + 0.45 * rand())
      dm = 2049 + int(14 * rand())
      sign = rand() < 0.5 ? 1 : -1
      pos = (1 + int(30 * rand())) * 4096 + 1100 + int(1900 * rand())
      den = 2 / 3.141592653589793 - s * w / dm
      if (den <= 0.05) den = 0.05
      line = line sprintf(" --pulse dm=%d,sign=%d,pos=%d,width=%d,amp=%.6f", dm, sign, pos, w, sqrt(s / den))
    }
    per = 300 + int(160 * rand())
    s = 0.22 + 0.2 * rand()
    amp = sqrt(s / (2 / 3.141592653589793 - s * 4 / per))
    line = line sprintf(" --train dm=2048,sign=1,period=%d,width=4,amp=%.6f,phase=%d", per, amp, int(per * rand()))
    print line
  }
}' >"$OUT/plan.txt"

# add_wu NAME SEED LIMITS INJECTIONS...: a line for make_wus (folder, then
# cv_mkwu's arguments) and a job line per variant (folder, program,
# limits); NAME goes to wus.txt.
add_wu() {
  name=$1 seed=$2 lim=$3
  shift 3
  d=$OUT/wu/$name
  mkdir -p "$d"
  echo "$d --out $d/in.dat --name validation_$name --seed $seed --datasize 65536 --fft-len 8192" \
    "--dm-low 2048 --dm-high 2064 --dm-chunk-large 16 --dm-chunk-small 4 --max-coadd 8 $*" >>"$OUT/mkwu.txt"
  vars=
  for v in $VARIANTS; do
    [ "$v" = arm64 ] && [ "${name%t}" -gt "$ARM_WUS" ] && continue
    vars="$vars $v"
    case $v in
      ref | again) prog=$VB/gcc-O3/bin/corvane ;;
      sse2) prog=$VB/gcc-O3/bin/corvane_sse2 ;;
      prev) prog=$PREV ;;
      arm64) prog=arm64 ;;
      *) prog=$VB/$v/bin/corvane ;;
    esac
    echo "$d/$v $prog $lim" >>"$OUT/jobs.txt"
  done
  echo "$name $lim$vars" >>"$OUT/wus.txt"
}
# make_wus: the work units listed by add_wu, side by side.
cat >"$OUT/mkwu_one.sh" <<EOF
#!/bin/sh
d=\$1
shift
"$BUILD/bin/cv_mkwu" "\$@" >"\$d/mkwu.log" 2>&1 || echo "validation: cv_mkwu failed, see \$d/mkwu.log" >&2
EOF
make_wus() {
  xargs -P "$JOBS" -L 1 sh "$OUT/mkwu_one.sh" <"$OUT/mkwu.txt"
  : >"$OUT/mkwu.txt"
}
: >"$OUT/jobs.txt"
: >"$OUT/wus.txt"
: >"$OUT/mkwu.txt"
while read -r idx lim inj; do
  # shellcheck disable=SC2086
  add_wu "$idx" "$idx" "$lim" $inj
done <"$OUT/plan.txt"
make_wus

# run_one FOLDER PROGRAM LIMITS: one standalone search in a fresh folder.
cat >"$OUT/run_one.sh" <<EOF
#!/bin/sh
dir=\$1 prog=\$2 lim=\$3 input=\${4:-../in.dat} extra=\${5:-}
mkdir -p "\$dir" && cd "\$dir" && ln -sf "\$input" in.dat || exit 1
set -- -standalone -pulse_limit_single\${lim%,*} -pulse_limit_rep\${lim#*,} \$extra
if [ "\$prog" = arm64 ]; then
  qemu-aarch64-static -L "$ARM_ROOT" "$ARM_BIN" "\$@" >run.log 2>&1
else
  "\$prog" "\$@" >run.log 2>&1
fi
[ -s pulse.out ] || echo "validation: no pulse.out in \$dir" >&2
EOF
echo "validation: $WUS work units, $(wc -l <"$OUT/jobs.txt") runs ($VARIANTS), $JOBS at a time" >&2
xargs -P "$JOBS" -L 1 sh "$OUT/run_one.sh" <"$OUT/jobs.txt"

# Cheaper runs, the raw material of the padded forgeries: the reference
# program without the long or the short fold search, and on the first half
# of the data (a work unit of half the size, same seed and injections).
: >"$OUT/cheap.txt"
while read -r idx lim inj; do
  d=$OUT/wu/$idx
  # shellcheck disable=SC2086
  "$BUILD/bin/cv_mkwu" --out "$d/half.dat" --name "validation_$idx" --seed "$idx" --datasize 32768 --fft-len 8192 \
    --dm-low 2048 --dm-high 2064 --dm-chunk-large 16 --dm-chunk-small 4 --max-coadd 8 $inj >"$d/half.log" 2>&1 ||
    echo "validation: cv_mkwu failed, see $d/half.log" >&2
  echo "$d/cheap-skipffa-long $VB/gcc-O3/bin/corvane $lim ../in.dat -skipffa_long" >>"$OUT/cheap.txt"
  echo "$d/cheap-skipffa-short $VB/gcc-O3/bin/corvane $lim ../in.dat -skipffa_short" >>"$OUT/cheap.txt"
  echo "$d/cheap-half-data $VB/gcc-O3/bin/corvane $lim ../half.dat" >>"$OUT/cheap.txt"
done <"$OUT/plan.txt"
echo "validation: $(wc -l <"$OUT/cheap.txt") cheaper runs" >&2
xargs -P "$JOBS" -L 1 sh "$OUT/run_one.sh" <"$OUT/cheap.txt"

# At-threshold work units: each one again with the threshold of one coadd
# level set to the power of the weakest single pulse its reference run
# listed there (the lowest such level), so that pulse sits at its
# threshold to the last printed digit and each variant's rounding decides
# whether it is listed.
mv "$OUT/jobs.txt" "$OUT/jobs1.txt"
: >"$OUT/jobs.txt"
while read -r idx lim inj; do
  pick=$(awk '/<pulses>/ { p = 1 } /<\/pulses>/ { p = 0 }
    p && /<peak_power>/ { gsub(/<[^>]*>| /, ""); pw = $0 }
    p && /<scale>/ { gsub(/<[^>]*>| /, ""); sc = $0 }
    p && /<period>/ { gsub(/<[^>]*>| /, "")
      if ($0 == "0" && (pick == "" || sc + 0 < ps || (sc + 0 == ps && pw + 0 < pp))) {
        pick = sc "=" pw; ps = sc + 0; pp = pw + 0
      } }
    END { print pick }' "$OUT/wu/$idx/ref/pulse.out")
  # shellcheck disable=SC2086
  [ -z "$pick" ] || add_wu "${idx}t" "$idx" "$lim" $inj --threshold "$pick"
done <"$OUT/plan.txt"
make_wus
echo "validation: $(wc -l <"$OUT/jobs.txt") runs of at-threshold work units" >&2
xargs -P "$JOBS" -L 1 sh "$OUT/run_one.sh" <"$OUT/jobs.txt"
cat "$OUT/jobs1.txt" >>"$OUT/jobs.txt"
RUNS=$(wc -l <"$OUT/jobs.txt")

# Pairs that must agree: every two variants of one work unit.
: >"$OUT/pairs.txt"
while read -r idx lim vars; do
  # shellcheck disable=SC2086
  set -- $vars
  while [ $# -gt 1 ]; do
    a=$1
    shift
    for b in "$@"; do
      echo "agree $OUT/wu/$idx/$a/pulse.out $OUT/wu/$idx/$b/pulse.out $idx:$a~$b $lim $OUT/wu/$idx/in.dat" >>"$OUT/pairs.txt"
    done
  done
done <"$OUT/wus.txt"

# The tampering corpus, from every reference result (another work unit's
# header from the next one).
while read -r idx lim inj; do
  t=$OUT/wu/$idx/tampered
  mkdir -p "$t"
  other=$OUT/wu/$(awk -v i="$idx" -v n="$WUS" 'BEGIN { printf "%03d", i % n + 1 }')/ref/pulse.out
  "$BUILD/bin/cv_tamper" --limits "$lim" --other "$other" "$OUT/wu/$idx/ref/pulse.out" "$t" |
    awk -v lim="$lim" -v idx="$idx" -v wu="$OUT/wu/$idx/in.dat" '{ print $1, $2, $3, idx ":" $4, lim, wu }' >>"$OUT/pairs.txt" ||
    { echo "validation: cv_tamper failed on work unit $idx" >&2; exit 1; }
done <"$OUT/plan.txt"

: >"$OUT/lossless.txt"
: >"$OUT/judge.txt"
# The forgery corpus: from every reference result (another work unit's
# for the mixes) and from the cheaper runs, each compared with the result
# of another host (the "again" run).
while read -r idx lim inj; do
  d=$OUT/wu/$idx
  f=$d/forged
  mkdir -p "$f"
  other=$OUT/wu/$(awk -v i="$idx" -v n="$WUS" 'BEGIN { printf "%03d", i % n + 1 }')/ref/pulse.out
  "$BUILD/bin/cv_forge" --limits "$lim" --other "$other" all "$d/ref/pulse.out" "$f" >"$f/list.txt" ||
    { echo "validation: cv_forge failed on work unit $idx" >&2; exit 1; }
  # Forgeries the validator meets in a pair with an honest host; a
  # colluding pair and a canonical file replaced later are met otherwise.
  awk -v lim="$lim" -v idx="$idx" -v a="$d/again/pulse.out" -v wu="$d/in.dat" \
    '$4 !~ /^forge-(colluding-pair|replaced-canonical)\// { print $1, a, $3, idx ":" $4, lim, wu }' \
    "$f/list.txt" >>"$OUT/pairs.txt"
  awk -v lim="$lim" -v idx="$idx" -v d="$d" '
    $4 ~ /^forge-colluding-pair\// { print "pair", idx ":" $4, lim, d, $3 }
    $4 ~ /^forge-replaced-canonical\// { print "replaced", idx ":" $4, lim, d, $3 }
    $4 == "forge-other-unit/renamed-to-other" { print "renamed", idx ":" $4, lim, d, $3 }' \
    "$f/list.txt" >>"$OUT/judge.txt"
  for c in skipffa-long skipffa-short half-data; do
    "$BUILD/bin/cv_forge" --limits "$lim" pad "$d/cheap-$c/pulse.out" "$d/in.dat" "$f/pad-$c.out" &&
      echo "reject $d/again/pulse.out $f/pad-$c.out $idx:forge-cheaper-padded/$c $lim $d/in.dat" >>"$OUT/pairs.txt" ||
      echo "validation: cv_forge pad failed on $d/cheap-$c" >&2
    # A cheaper run that lost nothing (the skipped search found nothing
    # here) is the honest result itself: counted apart.
    "$BUILD/bin/cv_validate" --limits "$lim" compare "$d/again/pulse.out" "$d/cheap-$c/pulse.out" \
      >/dev/null 2>&1 && echo "$idx $c" >>"$OUT/lossless.txt"
  done
done <"$OUT/plan.txt"

# Forgeries met as the project meets them, and honest results the same
# way, beside the comparisons below:
#   pair      two accounts return the same file: compare of the two
#             copies, then cv_validate spot of the agreed file
#   replaced  the canonical file replaced after it was judged: the
#             assimilator's cv_catalog ingest with the judged file's SHA-256
#   renamed   a result under another unit's name: cv_catalog ingest --wu
#   honest    a sample of the honest canonical results (every SPOT_EVERY-th
#             work unit, at-threshold ones included): cv_validate spot, and
#             the catalogue's ingest with the unit's name and the file's hash
# Each job writes "KIND LABEL PLAIN CHECKED": 1 where the file was accepted
# (by the comparison alone or an ingest without the checks; then with the
# check), 0 where not, x where the command failed otherwise.
SPOT_EVERY=${CV_SPOT_EVERY:-2}
mkdir -p "$OUT/judge"
cat >"$OUT/judge_one.sh" <<JUDGE
#!/bin/sh
kind=\$1 label=\$2 lim=\$3 d=\$4 file=\$5
out=$OUT/judge/\$(echo "\$label" | tr '/:' '__')
name=validation_\${d##*/}
# accepted 1, rejected 0, x not judged: the exit statuses of cv_validate
# (1 rejected) and cv_catalog ingest (3 skipped; 1 a database error)
verdict() { case \$1 in 0) echo 1 ;; 1) echo 0 ;; *) echo x ;; esac; }
stored() { case \$1 in 0) echo 1 ;; 3) echo 0 ;; *) echo x ;; esac; }
rc() { "\$@" >>"\$out.log" 2>&1 && echo 0 || echo \$?; }
spot() { rc "$BUILD/bin/cv_validate" --limits "\$lim" --replica "$REPLICA" --work-unit "\$d/in.dat" spot "\$1"; }
ingest() { rm -f "\$out.sqlite"; rc "$BUILD/bin/cv_catalog" ingest --limits "\$lim" --db "\$out.sqlite" --canonical "\$@"; }
sha() { sha256sum "\$1" | cut -d' ' -f1; }
case \$kind in
  pair)
    cp "\$file" "\$out.copy"
    plain=\$(verdict \$(rc "$BUILD/bin/cv_validate" --limits "\$lim" compare "\$file" "\$out.copy"))
    checked=\$plain
    [ "\$plain" = 1 ] && checked=\$(verdict \$(spot "\$file"))
    rm -f "\$out.copy" ;;
  replaced)
    plain=\$(stored \$(ingest "\$file"))
    checked=\$(stored \$(ingest "\$file" --wu "\$name" --sha256 \$(sha "\$d/ref/pulse.out"))) ;;
  renamed)
    plain=\$(stored \$(ingest "\$file"))
    checked=\$(stored \$(ingest "\$file" --wu "\$name" --sha256 \$(sha "\$file"))) ;;
  honest)
    plain=\$(verdict \$(spot "\$file"))
    checked=\$(stored \$(ingest "\$file" --wu "\$name" --sha256 \$(sha "\$file"))) ;;
esac
rm -f "\$out.sqlite"
echo "\$kind \$label \$plain \$checked" >"\$out.txt"
JUDGE
awk -v every="$SPOT_EVERY" -v out="$OUT" 'NR % every == 1 {
    print "honest", $1 ":honest", $2, out "/wu/" $1, out "/wu/" $1 "/ref/pulse.out" }' "$OUT/wus.txt" >>"$OUT/judge.txt"
echo "validation: $(wc -l <"$OUT/judge.txt") spot checks and catalogue ingests, beside the comparisons" >&2
xargs -P "$JOBS" -L 1 sh "$OUT/judge_one.sh" <"$OUT/judge.txt" >"$OUT/judge.err" 2>&1 &
JUDGE_PID=$!

# Bounded reading: a 1 GiB result (an honest one followed by blanks), one
# just under the size limit made of one entry repeated, and one of empty
# signal elements.
big=$OUT/enormous.out
ref1=$OUT/wu/001/ref/pulse.out
{ cat "$ref1"; head -c 1073741824 /dev/zero | tr '\0' ' '; } >"$big"
limit_bytes=4194304
awk -v limit="$limit_bytes" '
  /<cv_signal>/ && !seen { grab = 1 }
  grab { entry = entry $0 "\n" }
  /<\/cv_signal>/ && grab { grab = 0; seen = 1 }
  /<pulses>/ { print; next }
  /<\/pulses>/ && !done {
    while (total + length(entry) < limit - 20000) { printf "%s", entry; total += length(entry) }
    done = 1
  }
  { print; total += length($0) + 1 }' "$ref1" >"$OUT/near-limit.out"
awk -v limit="$limit_bytes" '
  /<\/pulses>/ && !done { while (total < limit - 60000) { print "<cv_signal></cv_signal>"; total += 24 }; done = 1 }
  { print; total += length($0) + 1 }' "$ref1" >"$OUT/tiny-elements.out"
bounded() {
  /usr/bin/time -f "%M %e" -o "$OUT/time.txt" "$BUILD/bin/cv_validate" init "$1" 2>"$OUT/bounded.err" && rc=0 || rc=$?
  echo "$rc $(tail -n 1 "$OUT/time.txt")"
}
set -- $(bounded "$big")
big_rc=$1 big_kib=$2 big_s=$3
set -- $(bounded "$OUT/near-limit.out")
near_rc=$1 near_kib=$2 near_s=$3
set -- $(bounded "$OUT/tiny-elements.out")
tiny_rc=$1 tiny_kib=$2 tiny_s=$3
bytes_near=$(wc -c <"$OUT/near-limit.out")
rm -f "$big"

# Twice: by the comparison alone, then with every entry in one result only
# confirmed by a replica search (the project's validator runs the latter).
echo "validation: comparing" >&2
"$BUILD/bin/cv_validate" measure --csv "$OUT/pairs-plain.csv" "$OUT/pairs.txt" \
  >"$OUT/measure-plain.txt" 2>"$OUT/measure-plain.err" || true
echo "validation: comparing with replica searches ($REPLICA)" >&2
"$BUILD/bin/cv_validate" --replica "$REPLICA" measure --csv "$OUT/pairs.csv" "$OUT/pairs.txt" \
  >"$OUT/measure.txt" 2>"$OUT/measure.err" || true

wait "$JUDGE_PID" || echo "validation: a spot check or ingest job failed, see $OUT/judge.err" >&2
cat "$OUT"/judge/*.txt 2>/dev/null | sort >"$OUT/judged.txt"

# Largest difference per field and variant pair, from the pairs' rows.
awk -F, 'NR > 1 && $1 == "agree" {
  split($2, l, ":"); k = l[2]
  n[k]++; if ($5 != "equivalent") bad[k]++
  for (f = 7; f <= 10; f++) cnt[k, f] += $f
  for (f = 11; f <= 18; f++) if ($f + 0 > mx[k, f]) mx[k, f] = $f + 0
} END {
  for (k in n) {
    line = k "," n[k] "," bad[k] + 0
    for (f = 7; f <= 10; f++) line = line "," cnt[k, f] + 0
    for (f = 11; f <= 18; f++) line = line "," mx[k, f] + 0
    print line
  }
}' "$OUT/pairs.csv" | sort >"$OUT/fields.body"
{
  echo "variants,pairs,false_rejections,entry_pairs,switched,marginal_only,displaced,$(
    )peak_power_rel,num_std_devs,period_rel,position,time_series,one_sided,switch_dm,switch_period_rel"
  cat "$OUT/fields.body"
} >"$OUT/fields.csv"
rm -f "$OUT/fields.body"

END=$(date +%s)
{
  echo "work units: $WUS and $(($(wc -l <"$OUT/wus.txt") - WUS)) at-threshold ones; runs: $RUNS; variants: $VARIANTS"
  cat "$OUT/measure.txt"
  echo "tampered files per kind:"
  awk -F, 'NR > 1 && $1 == "reject" && $2 !~ /:forge-/ {
      split($2, l, ":"); k = l[2]; sub(/^cut-[0-9]+$/, "cut-N", k); n[k]++; if ($5 == "equivalent") bad[k]++
    }
    END { for (k in n) printf "  %-22s %5d  accepted %d\n", k, n[k], bad[k] + 0 }' "$OUT/pairs.csv" | sort
  echo "forged results per class (made, accepted by the comparison alone, accepted with replica searches) and variant:"
  awk -F, 'FNR == 1 { file++ } FNR > 1 && $1 == "reject" && $2 ~ /:forge-/ {
      split($2, l, ":"); k = substr(l[2], 7); split(k, c, "/")
      if (file == 1) { n[c[1]]++; v[k]++ }
      if ($5 == "equivalent") { bad[file, c[1]]++; vbad[file, k]++ }
    }
    END {
      for (k in n) printf "  %-22s %5d  accepted %d  with replicas %d\n", k, n[k], bad[1, k] + 0, bad[2, k] + 0
      for (k in v) printf "    %-36s %5d  accepted %d  with replicas %d\n", k, v[k], vbad[1, k] + 0, vbad[2, k] + 0
    }' "$OUT/pairs-plain.csv" "$OUT/pairs.csv" | sort -b
  echo "forged results met otherwise (made, accepted without the check, accepted with it; goal 0):"
  awk '$1 != "honest" {
      split($2, l, ":"); k = substr(l[2], 7); split(k, c, "/")
      n[c[1]]++; v[k]++; how[c[1]] = $1
      if ($3 == 1) { p[c[1]]++; vp[k]++ }
      if ($4 == 1) { a[c[1]]++; va[k]++ }
      if ($4 == "x") { x[c[1]]++; vx[k]++ }
    }
    END {
      t["pair"] = "compare of two copies; then cv_validate spot"
      t["replaced"] = "cv_catalog ingest; then with --wu and --sha256 of the judged file"
      t["renamed"] = "cv_catalog ingest; then with --wu"
      for (k in n) printf "  %-22s %5d  accepted %d  with the check %d%s  (%s)\n", k, n[k], p[k] + 0, a[k] + 0,
        x[k] ? sprintf(", not judged %d", x[k]) : "", t[how[k]]
      for (k in v) printf "    %-36s %5d  accepted %d  with the check %d%s\n", k, v[k], vp[k] + 0, va[k] + 0,
        vx[k] ? sprintf(", not judged %d", vx[k]) : ""
    }' "$OUT/judged.txt" | sort -b
  echo "  (invented-entry as a colluding pair is colluding-pair/pair-invented-entry, the same file)"
  awk -v every="$SPOT_EVERY" '$1 == "honest" { n++; if ($3 == 0) sr++; if ($3 == "x") sx++; if ($4 == 0) cr++; if ($4 == "x") cx++ }
    END { printf "honest canonical results sampled (one work unit in %d): %d; cv_validate spot false rejections: %d, not judged %d; cv_catalog ingest --wu --sha256 false refusals: %d, failed %d\n", every, n, sr, sx, cr, cx }' \
    "$OUT/judged.txt"
  echo "by the comparison alone: $(head -n 2 "$OUT/measure-plain.txt" | tr '\n' ' ')"
  echo "cheaper runs whose own result already agrees with the honest one (the skipped work found nothing):"
  for c in skipffa-long skipffa-short half-data; do
    echo "  $c: $(grep -c " $c\$" "$OUT/lossless.txt") of $WUS, of their padded forms accepted: $(
      awk -F, -v c="$c" 'NR == FNR { lossless[$1 ":forge-cheaper-padded/" $2] = 1; next }
        $1 == "reject" && $5 == "equivalent" && $2 ~ ("/" c "$") && ($2 in lossless) { n++ }
        END { print n + 0 }' FS=' ' "$OUT/lossless.txt" FS=, "$OUT/pairs.csv")"
    echo "    accepted by the comparison alone with no entry in one result only (the honest result itself): $(
      awk -F, -v c="$c" '$1 == "reject" && $5 == "equivalent" && $2 ~ ("/" c "$") && $16 == 0 { n++ }
        END { print n + 0 }' "$OUT/pairs-plain.csv")"
  done
  echo "largest differences per variant pair ($OUT/fields.csv):"
  column -s, -t <"$OUT/fields.csv" | sed 's/^/  /'
  echo "1 GiB result: exit $big_rc, peak RSS $big_kib KiB, $big_s s"
  echo "result of $bytes_near bytes (just under the limit): exit $near_rc, peak RSS $near_kib KiB, $near_s s"
  echo "result of as many empty signal elements: exit $tiny_rc, peak RSS $tiny_kib KiB, $tiny_s s"
  echo "time: $((END - START)) s"
} >"$OUT/summary.txt"
cat "$OUT/summary.txt"
[ -s "$OUT/measure.err" ] && head -n 20 "$OUT/measure.err" >&2

fail=0
grep -q 'false rejections: 0)' "$OUT/measure.txt" || fail=1
grep -q 'false acceptances: 0)' "$OUT/measure.txt" || fail=1
awk '($1 == "honest" && ($3 != 1 || $4 != 1)) || ($1 != "honest" && $4 != 0) { bad = 1 } END { exit bad }' \
  "$OUT/judged.txt" || { echo "validation: a spot check or catalogue ingest judged wrongly (see $OUT/judged.txt)" >&2; fail=1; }
[ "$big_rc" = 1 ] && [ "$near_rc" = 1 ] && [ "$tiny_rc" = 1 ] ||
  { echo "validation: a bounded-reading check did not reject" >&2; fail=1; }
[ "$big_kib" -lt 65536 ] || { echo "validation: the 1 GiB result used $big_kib KiB" >&2; fail=1; }
[ "$tiny_kib" -lt 49152 ] || { echo "validation: the empty-elements result used $tiny_kib KiB" >&2; fail=1; }
[ "$near_kib" -lt 98304 ] || { echo "validation: the near-limit result used $near_kib KiB" >&2; fail=1; }
exit $fail
}

validation "$@"

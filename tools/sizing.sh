#!/bin/sh
# Processor time of whole searches against the work unit's size: datasize,
# fft_len, the DM range and the short fold buffer, one varied at a time
# around a middle work unit (DM chunks 16 and 4, 8 coadd levels).
# Each work unit is pure noise from cv_mkwu and runs without pulse limits,
# so every search goes to its end. The FFT plans of each fft_len are made
# once beforehand (their time is reported apart) and copied into every
# folder, as a volunteer's slot keeps "wisdom.dat" from run to run.
#
#   sh tools/sizing.sh [build-folder] [out-folder]
# Prints one table row per work unit and writes out-folder/sizing.csv.
set -e
case ${1:-} in
-h|--help)
    echo "Usage: sh tools/sizing.sh [build-folder] [out-folder]"
    echo "Runs noise work units of several sizes to their end and prints the processor"
    echo "time of each; writes out-folder/sizing.csv (default: build, sizing)."
    echo
    echo "Exit status: 0 all measured; non-zero when a program or /usr/bin/time is"
    echo "missing, or a work unit could not be made or run."
    exit 0 ;;
esac
BUILD=${1:-build}
OUT=${2:-sizing}
BIN=$(pwd)/$BUILD/bin
TIME=/usr/bin/time
for prog in cv_mkwu corvane; do
    [ -x "$BIN/$prog" ] || { echo "sizing: $BIN/$prog is missing; build first" >&2; exit 1; }
done
[ -x "$TIME" ] || { echo "sizing: $TIME is missing (apt-get install time)" >&2; exit 1; }
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# cpu_seconds FOLDER: user + system seconds of corvane run in FOLDER.
cpu_seconds() {
    (cd "$1" && "$TIME" -f "%U %S" -o time.txt "$BIN/corvane" -standalone \
        -pulse_limit_single0 -pulse_limit_rep0 >stdout.txt 2>&1) || return 1
    awk '{ printf "%.2f", $1 + $2 }' "$1/time.txt"
}

# make_wu FOLDER DATASIZE FFT_LEN DM_COUNT FOLD_BUF_BYTES_SHORT
make_wu() {
    mkdir -p "$1"
    "$BIN/cv_mkwu" --out "$1/in.dat" --seed 7 --datasize "$2" --fft-len "$3" \
        --dm-low 256 --dm-high $((256 + $4)) --dm-chunk-large 16 --dm-chunk-small 4 \
        --max-coadd 8 --fold-buf-bytes-short "$5"
}

echo "datasize,fft_len,dm_trials,fold_buf_bytes_short,cpu_seconds" >"$OUT/sizing.csv"
printf '%-10s %-8s %-10s %-21s %s\n' datasize fft_len DM_trials fold_buf_bytes_short cpu_seconds

for fft in 4096 8192 32768; do
    make_wu "$OUT/plan_$fft" 262144 "$fft" 16 131072
    s=$(cpu_seconds "$OUT/plan_$fft")
    echo "plans for fft_len $fft made in a run of $s s (kept in wisdom.dat)"
done

# The short fold buffer is half the data unless the row says otherwise.
for row in "65536 8192 32" "262144 8192 32" "1048576 8192 32" \
           "262144 4096 32" "262144 32768 32" \
           "262144 8192 16" "262144 8192 128" \
           "262144 8192 32 32768" "1048576 8192 32 65536"; do
    set -- $row
    fbs=${4:-$(($1 / 2))}
    d="$OUT/wu_$1_$2_$3_$fbs"
    rm -rf "$d"
    make_wu "$d" "$1" "$2" "$3" "$fbs"
    cp "$OUT/plan_$2/wisdom.dat" "$d/"
    s=$(cpu_seconds "$d")
    printf '%-10s %-8s %-10s %-21s %s\n' "$1" "$2" "$3" "$fbs" "$s"
    echo "$1,$2,$3,$fbs,$s" >>"$OUT/sizing.csv"
done

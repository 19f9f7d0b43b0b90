#!/bin/sh
# A small real search, start to end: make a work unit with a dispersed pulse
# and a pulse train in it, run the search client standalone in a fresh
# folder (demo/ at the top of the tree), summarise what it found and draw
# it (demo/plot.png).
#
#   sh tools/demo.sh [build-folder]      (what `make demo` runs)
set -e
BUILD=${1:-build}
TOP=$(pwd)
BIN=$TOP/$BUILD/bin
RUN=$TOP/demo

for prog in cv_mkwu corvane cv_summary cv_plot; do
    if [ ! -x "$BIN/$prog" ]; then
        echo "demo: $BIN/$prog is missing; build first (make build)" >&2
        exit 1
    fi
done

rm -rf "$RUN" && mkdir -p "$RUN"
cd "$RUN"

# One MiB of one-bit samples (4 Mi complex samples, 255 transforms of 32768),
# DM indices 512 .. 639 in two large chunks of 64 with small chunks of 8.
# The pulse: DM 517, four samples wide, at sample 1500000. The train: period
# 1000 samples at DM 512, the DM both fold buffers take from the first large
# chunk (small chunk 0, offset 0), so both fast folding searches see it:
# 125 samples of the short buffer (level 3), 15.6 of the long one (level 6).
PULSE_DM=517
PULSE_POS=1500000
TRAIN_DM=512
TRAIN_PERIOD=1000
echo "== Making the work unit (in.dat)"
"$BIN/cv_mkwu" --out in.dat --name corvane_demo --seed 2027 \
    --datasize 1048576 --fft-len 32768 \
    --dm-low 512 --dm-high 640 --dm-chunk-large 64 --dm-chunk-small 8 \
    --max-coadd 10 --fold-buf-bytes-short 65536 \
    --pulse dm=$PULSE_DM,sign=1,pos=$PULSE_POS,width=4,amp=12 \
    --train dm=$TRAIN_DM,sign=1,period=$TRAIN_PERIOD,width=16,amp=1
echo "   injected: pulse at DM index $PULSE_DM, sample $PULSE_POS (4 samples wide);"
echo "             pulse train at DM index $TRAIN_DM, period $TRAIN_PERIOD samples"

# ---- Viewer images -------------------------------------------------------
# The viewer draws its logos and background from the images its build puts
# into <build>/share under their logical names; copy them beside the run so
# that cv_graphics started in this folder finds them.
ART=$TOP/$BUILD/share
for img in velm_logo user_logo background; do
    if [ -f "$ART/$img" ]; then cp "$ART/$img" .; fi
done
# ---------------------------------------------------------------------------

# Without pulse limits the search runs over the whole DM range instead of
# stopping once 30 pulses of each kind are in.
echo "== Searching (corvane -standalone): 128 DM indices, both signs, in each of the"
echo "   255 overlapping transforms of the data; a short fast folding search after each"
echo "   of the 16 small DM chunks and a long one after each of the 2 large chunks"
status=0
START=$(date +%s)
"$BIN/corvane" -standalone -pulse_limit_single0 -pulse_limit_rep0 >stdout.txt || status=$?
END=$(date +%s)
echo "   corvane ended with status $status after $((END - START)) s; its messages (stderr.txt):"
sed 's/^/   | /' stderr.txt

if [ ! -f pulse.out ]; then
    echo "demo: no pulse.out was written" >&2
    exit 1
fi
echo "== What it found (cv_summary pulse.out)"
"$BIN/cv_summary" pulse.out
echo "== Its picture (cv_plot pulse.out -o plot.png)"
"$BIN/cv_plot" pulse.out -o plot.png
echo "   the plot of this run: $RUN/plot.png"
echo
echo "Expect: single pulses at peak_bin ~$PULSE_POS, the levels matched to its width"
echo "(2 to 5) at DM ~$PULSE_DM; repeating pulses of period 125 (level 3, short buffer,"
echo "DM $TRAIN_DM) and 15.625 (level 6, long buffer; the long search names its DM as"
echo "chunk start plus chunk width, 576), with their harmonics. Files are in $RUN."
exit $status

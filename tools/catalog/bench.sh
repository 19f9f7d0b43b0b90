#!/bin/sh
# Ingest rate of the candidate catalogue: 10,000 results made from three real
# runs of the search (varying names, times and positions) into SQLite and
# into a PostgreSQL server started here for the run; prints results per
# second, the database size and the time of the list query, then ingests
# the same 10,000 again (which must add nothing). Sifting against known
# signals is `make sifting`.
#
#   sh tools/catalog/bench.sh [build-folder]      (what `make catalog-bench` runs)
set -e
BUILD=${1:-build}
TOP=$(pwd)
BIN=$TOP/$BUILD/bin
N=${CATALOG_BENCH_RESULTS:-10000}
WORK=${CATALOG_BENCH_DIR:-$TOP/$BUILD/catalog-bench}

for prog in cv_mkwu corvane cv_catalog; do
    if [ ! -x "$BIN/$prog" ]; then
        echo "catalog-bench: $BIN/$prog is missing; build first (make build)" >&2
        exit 1
    fi
done
rm -rf "$WORK" && mkdir -p "$WORK/runs" "$WORK/results"
chmod 755 "$WORK"

now() { date +%s.%N; }
elapsed() { echo "$1 $2" | awk '{ printf "%.3f", $2 - $1 }'; }

# Three real runs with the search's own pulse limits (30 of each kind), as
# a project's results come: a pulse with a train, another seed, noise only.
echo "== Three real runs of the search"
run() {
    mkdir -p "$WORK/runs/$1" && cd "$WORK/runs/$1"
    shift
    "$BIN/cv_mkwu" --out in.dat --datasize 262144 --fft-len 16384 --dm-low 256 --dm-high 320 \
        --dm-chunk-large 32 --dm-chunk-small 8 --max-coadd 8 --fold-buf-bytes-short 32768 "$@" >/dev/null
    "$BIN/corvane" -standalone >stdout.txt 2>&1 || true
    [ -f pulse.out ] || { echo "catalog-bench: no pulse.out in $(pwd)" >&2; exit 1; }
    cd "$TOP"
}
run a --name bench_a --seed 11 --pulse dm=290,sign=1,pos=700000,width=8,amp=8 \
    --train dm=256,sign=1,period=700,width=16,amp=1
run b --name bench_b --seed 12 --pulse dm=300,sign=1,pos=300000,width=16,amp=5
run c --name bench_c --seed 13

echo "== $N results from them"
START=$(now)
# ONE_POINTING=1: every result at one time and sky position (the case that
# must stay linear: every candidate then matches every other).
awk -v n="$N" -v one="${ONE_POINTING:-0}" -v out="$WORK/results" -v a="$WORK/runs/a/pulse.out" -v b="$WORK/runs/b/pulse.out" \
    -v c="$WORK/runs/c/pulse.out" '
function load(k, f,   line, m) { m = 0; while ((getline line < f) > 0) tpl[k, ++m] = line; close(f); len[k] = m }
function tagged(s, tag) { return index(s, "<" tag ">") }
function value(s) { sub(/^[^>]*>/, "", s); sub(/<.*$/, "", s); return s }
function indent(s) { match(s, /^ */); return substr(s, 1, RLENGTH) }
BEGIN {
    load(0, a); load(1, b); load(2, c)
    for (i = 0; i < n; i++) {
        k = i % 3; f = sprintf("%s/r%05d.out", out, i); named = 0
        ra = (i * 7.31) % 24; dec = -80 + (i * 1.789) % 160; shift = i * 0.01
        if (one) { ra = 5.5; dec = 22; shift = 0 }
        for (j = 1; j <= len[k]; j++) {
            s = tpl[k, j]; p = indent(s)
            # A repeating pulse keeps position 0, as the fold search writes it.
            if (tagged(s, "cv_signal")) rep = 0
            else if (tagged(s, "period")) rep = value(s) + 0 != 0
            if (!named && tagged(s, "name")) { s = p "<name>bench_" i "</name>"; named = 1 }
            else if (tagged(s, "ra") && !rep) s = p "<ra>" ra "</ra>"
            else if (tagged(s, "dec")) s = p "<dec>" dec "</dec>"
            else if (tagged(s, "decl") && !rep) s = p "<decl>" dec "</decl>"
            else if (tagged(s, "time")) s = p sprintf("<time>%.9f</time>", value(s) + shift)
            print s > f
        }
        close(f)
    }
}'
echo "   made in $(elapsed "$START" "$(now)") s; $(du -sh "$WORK/results" | cut -f1) of result files"

measure() {  # name, db
    echo "== $1"
    START=$(now)
    "$BIN/cv_catalog" ingest --db "$2" "$WORK"/results/*.out | sed 's/^/   first:  /'
    T1=$(elapsed "$START" "$(now)")
    START=$(now)
    "$BIN/cv_catalog" ingest --db "$2" "$WORK"/results/*.out | sed 's/^/   again:  /'
    T2=$(elapsed "$START" "$(now)")
    START=$(now)
    ROWS=$("$BIN/cv_catalog" list --db "$2" --format csv | wc -l)
    T3=$(elapsed "$START" "$(now)")
    START=$(now)
    "$BIN/cv_catalog" list --db "$2" --flag repeat --min-sigma 10 --format csv >/dev/null
    T4=$(elapsed "$START" "$(now)")
    echo "   $N results in $T1 s: $(echo "$N $T1" | awk '{ printf "%.0f", $1 / $2 }') results/s (the same again: $T2 s)"
    echo "   list: $((ROWS - 1)) candidates in $T3 s (all, as CSV); $T4 s with --flag repeat --min-sigma 10"
}

measure "SQLite" "$WORK/catalog.sqlite"
echo "   database size: $(du -k "$WORK/catalog.sqlite" | cut -f1) KiB"

# PostgreSQL: a server of its own on a loopback port, default settings
# (fsync on); as root it runs as the postgres system user.
PGBIN=$(dirname "$(command -v initdb 2>/dev/null || ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | tail -1)")
if [ ! -x "$PGBIN/initdb" ]; then
    echo "catalog-bench: no PostgreSQL server programs (tools/install-deps.sh installs them)" >&2
    exit 1
fi
PGDIR=$WORK/pg
mkdir -p "$PGDIR"
AS=""
if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$PGDIR"
    AS="runuser -u postgres --"
fi
PORT=$(awk 'BEGIN { srand(); print 20000 + int(rand() * 20000) }')
$AS "$PGBIN/initdb" -D "$PGDIR/data" -U catalog -A trust -E UTF8 >"$WORK/initdb.log" 2>&1
$AS "$PGBIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 60 \
    -o "-p $PORT -k $PGDIR -c listen_addresses=127.0.0.1" start >/dev/null
trap '$AS "$PGBIN/pg_ctl" -D "$PGDIR/data" -m fast -w stop >/dev/null 2>&1' EXIT
URI="postgresql://catalog@127.0.0.1:$PORT/postgres"
measure "PostgreSQL (loopback, fsync on)" "$URI"
SIZE=$("$BIN/cv_catalog" list --db "$URI" --limit 0 >/dev/null && \
    psql -X -A -t -h 127.0.0.1 -p "$PORT" -U catalog postgres -c "SELECT pg_database_size('postgres') / 1024" 2>/dev/null || echo "?")
echo "   database size: $SIZE KiB (the whole database, with PostgreSQL's own catalogue)"

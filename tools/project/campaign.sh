#!/bin/bash
# A campaign on the project: a recording with injected pulses and a train
# (cv_mkwu --guppi) -> cv_split into the project's work/ -> work units by
# the work generator -> three Debian boinc-client hosts, one of them
# cheating with forged results -> uploads -> validation -> assimilation into
# the catalogue -> its HTML report. Faults are injected on the way; then
# the outcome is checked and the figures printed.
#
#   campaign.sh [--short] [--keep]
#     --short  a few work units and one daemon restart (the test suite's)
#     --keep   leave the project running (clients are always stopped)
# Env as project.sh (CV_PROJECT_BASE, CV_BIN, CV_DIST, CV_CAMPAIGN_TIMEOUT).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$CV_TOOLS/clients.sh"
REPO=$(cd "$CV_TOOLS/../.." && pwd)
CV_BIN=${CV_BIN:-$REPO/build/bin}
DIST=${CV_DIST:-$REPO/dist}
TIMEOUT=${CV_CAMPAIGN_TIMEOUT:-1500}
SHORT=0 KEEP=0
for a in "$@"; do
  case $a in
    --short) SHORT=1 ;;
    --keep) KEEP=1 ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64 ;;
  esac
done
export CV_BIN

T0=$(date +%s.%N)
TIMELINE=()
event() {
  local line
  line=$(printf '%7.1f s  %s' "$(echo "$(date +%s.%N) - $T0" | bc)" "$*")
  TIMELINE+=("$line")
  echo "$line"
}

cleanup() {
  local rc=$?
  set +e
  for n in 1 2 3; do client_stop "$n"; done
  if (( rc != 0 || KEEP == 0 )); then bash "$CV_TOOLS/project.sh" stop >/dev/null; fi
  exit $rc
}
trap cleanup EXIT
trap "exit 143" TERM INT

bash "$CV_TOOLS/project.sh" up "$DIST"
event "project up"
CPU0=$(cpu_used_s)

# The recording. Its name is this campaign's: work unit names never repeat
# on a project that outlives campaigns.
REC=c$(date -u +%m%d%H%M%S)
if (( SHORT )); then
  NCHAN=1 SIGCHAN=0 RECBYTES=65536 PULSES=(100000) TRAINS=()
else
  NCHAN=2 SIGCHAN=1 RECBYTES=262144 PULSES=(100000 400000 700000) TRAINS=(1000)
fi
RATE=2500000
inj=()
for p in "${PULSES[@]}"; do inj+=(--pulse "pos=$p,amp=7"); done
for t in "${TRAINS[@]}"; do inj+=(--train "period=$t,amp=1"); done
stage=$BASE/staging/$REC
rm -rf "$stage"
mkdir -p "$stage"
"$CV_BIN/cv_mkwu" --guppi "$stage/$REC.raw" --nchan $NCHAN --signal-chan $SIGCHAN \
  --datasize $RECBYTES "${inj[@]}" >/dev/null
"$CV_BIN/cv_split" "$stage/$REC.raw" --out "$stage/wu" >"$stage/split.log"
NWU=$(grep -c '\.wu,' "$stage/wu/${REC}_manifest.csv")
# The work generator takes a folder once its manifest is there: move the
# work units in, the manifest last.
dest=$PROOT/work/$REC
mkdir -p "$dest"
mv "$stage"/wu/*.wu "$dest/"
mv "$stage/wu/${REC}_manifest.csv" "$dest/"
chown -R "$PUSER:$PUSER" "$dest"
rm -rf "$stage"
event "recording $REC split into $NWU work units ($NCHAN channels, 2 polarisations)"

# Work before the hosts come: their first scheduler request gets tasks.
first_wu() { [[ -n $(sql -e "SELECT id FROM workunit WHERE name LIKE '${REC}\\_%' LIMIT 1") ]]; }
wait_for 120 "the work generator" first_wu
event "first work units created"

for n in 1 2 3; do
  auth=$(account $n)
  if (( n == 3 )); then client_prepare $n "$auth" "$DIST/corvane_1.0_x86_64-pc-linux-gnu"
  else client_prepare $n "$auth"; fi
  client_start $n
done
event "hosts 1 and 2 (honest) and 3 (cheating, anonymous platform) attached"

wu_where() { sql -e "SELECT COUNT(*) FROM workunit w WHERE w.name LIKE '${REC}\\_%' $1"; }
res_where() { sql -e "SELECT COUNT(*) FROM result r JOIN workunit w ON w.id=r.workunitid WHERE w.name LIKE '${REC}\\_%' $1"; }

kill_daemon() {  # kill -9 one daemon, then BOINC's start brings back what is missing
  local name=$1 pid
  pid=$(cat "$PROOT/pid_$(hostname)/$name.pid" 2>/dev/null || true)
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || { event "fault: $name not running?"; return 0; }
  kill -9 "$pid"
  wait_for 30 "$name to die" sh -c "! kill -0 $pid 2>/dev/null"
  inproj bin/start >/dev/null
  wait_for 30 "$name to restart" sh -c "p=\$(cat '$PROOT/pid_$(hostname)/$name.pid' 2>/dev/null) && [ \"\$p\" != $pid ] && kill -0 \$p"
  event "fault: $name killed (kill -9) and restarted"
}

validator_daemon() {
  if [[ -f $PROOT/pid_$(hostname)/cv_validator.pid ]]; then echo cv_validator; else echo script_validator; fi
}

kill_db() {
  local pid
  pid=$(cat "$DB_PID")
  kill -9 "$pid"
  wait_for 30 "the database to die" sh -c "! kill -0 $pid 2>/dev/null"
  sleep 3  # the daemons meet a database that is gone
  bash "$CV_TOOLS/project.sh" db-start
  event "fault: MariaDB killed (kill -9) and restarted"
  # Daemons that exited on the lost connection come back.
  inproj bin/start >/dev/null
}

restart_web() {
  bash "$CV_TOOLS/project.sh" web-stop
  sleep 3  # uploads and scheduler requests fail meanwhile; clients retry
  bash "$CV_TOOLS/project.sh" web-start
  event "fault: Apache stopped and started"
}

task_running() { [[ -n $(pgrep -P "$(client_pid "$1")") ]]; }

kill_client_mid_task() {
  local n=$1 t0=$SECONDS
  until task_running "$n"; do
    (( SECONDS - t0 < 120 )) || { event "fault: no task ran on host $n for 120 s"; return 0; }
    clients_poke "$n"
    sleep 1
  done
  client_kill "$n"
  event "fault: host $n killed (kill -9) in the middle of a task"
  client_start "$n"
  event "host $n started again"
}

if (( SHORT )); then
  FAULTS=(validator)
else
  FAULTS=(client feeder transitioner validator assimilator db web)
fi
fault_at() {  # the returned-result count at which fault $1 of ${#FAULTS[@]} strikes
  echo $(( ($1 + 1) * 2 * NWU / (${#FAULTS[@]} + 2) ))
}
next_fault=0
last_state=""
deadline=$((SECONDS + TIMEOUT))
while :; do
  created=$(wu_where "")
  assim=$(wu_where "AND w.assimilate_state=2")
  returned=$(res_where "AND r.server_state=5")
  valid=$(res_where "AND r.validate_state=1")
  invalid=$(res_where "AND r.validate_state=2")
  state="created $created/$NWU, results returned $returned (valid $valid, invalid $invalid), assimilated $assim"
  [[ $state != "$last_state" ]] && event "$state"
  last_state=$state
  (( created == NWU && assim == NWU )) && break
  (( SECONDS < deadline )) || { event "timed out"; break; }
  # Faults strike while results are still coming in, so each one meets
  # work in flight.
  if (( next_fault < ${#FAULTS[@]} && returned >= $(fault_at $next_fault) )); then
    case ${FAULTS[$next_fault]} in
      feeder | transitioner) kill_daemon "${FAULTS[$next_fault]}" ;;
      assimilator) kill_daemon script_assimilator ;;
      validator) kill_daemon "$(validator_daemon)" ;;
      db) kill_db ;;
      web) restart_web ;;
      client) kill_client_mid_task 1 ;;
    esac
    next_fault=$((next_fault + 1))
  fi
  # A volunteer's client that died (a reboot, a crash) is started again, as
  # the volunteer's system would; its tasks go on from their folders.
  for n in 1 2 3; do
    client_alive $n || { event "host $n found dead; started again"; client_start $n; }
  done
  clients_poke 1 2 3
  # What an operator's cron does with BOINC's "bin/start --cron": a daemon
  # that exited (on a lost database, say) is started again.
  inproj bin/start >/dev/null 2>&1 || true
  sleep 5
done
(( next_fault == ${#FAULTS[@]} )) || event "only $next_fault of ${#FAULTS[@]} faults injected"
CPU1=$(cpu_used_s)

# The report daemon rebuilds on its schedule; wait for the one that holds all.
wait_for 120 "the report" test -f "$PROOT/html/user/report/index.html" || true
event "report at ${URL}report/index.html ($PROOT/html/user/report/index.html)"

# Validator cost per pair, both designs, on this campaign's canonical
# results (the file deleter has removed the uploads by now; each is paired
# with a copy of itself, which compares every entry as an honest pair
# does): the script validator starts cv_validate for init of each result
# and for the compare; a validator linked with tools/validate/ does the
# same work in its own process (cv_validate measure: one process, all pairs).
pairs=$BASE/pairs.txt
: >"$pairs"
mkdir -p "$BASE/pair-copies"
for f in "$PROOT/results/${REC}"_*.out; do
  [[ -f $f ]] || continue
  cp "$f" "$BASE/pair-copies/"
  echo "agree $f $BASE/pair-copies/${f##*/}" >>"$pairs"
done
NPAIRS=$(wc -l <"$pairs")
if (( NPAIRS > 0 )); then
  t=$(date +%s%N)
  for rep in 1 2 3 4 5; do
    while read -r _ fa fb; do
      "$CV_BIN/cv_validate" init "$fa"; "$CV_BIN/cv_validate" init "$fb"
      "$CV_BIN/cv_validate" compare "$fa" "$fb"
    done <"$pairs"
  done
  script_ms=$(echo "($(date +%s%N) - $t) / 1000000 / ($NPAIRS * 5)" | bc -l)
  for rep in $(seq 50); do cat "$pairs"; done >"$pairs.50"
  t=$(date +%s%N)
  "$CV_BIN/cv_validate" measure "$pairs.50" >/dev/null
  lib_ms=$(echo "($(date +%s%N) - $t) / 1000000 / ($NPAIRS * 50)" | bc -l)
fi
rm -rf "$BASE/pair-copies" "$pairs" "$pairs.50"

echo
echo "timeline:"
printf '  %s\n' "${TIMELINE[@]}"
echo "checks:"
rc=0
ns env PATH=$SYSPATH CV_PROJECT_ROOT="$PROOT" PYTHONPATH="$CV_TOOLS" python3 "$CV_TOOLS/campaign_check.py" \
  --prefix "$REC" --cheater volunteer3 --t0 "${T0%.*}" --cpu "$(echo "$CPU1 - $CPU0" | bc)" \
  --jd0 2461000.5 --rate $RATE --signal-chan $SIGCHAN \
  $(for p in "${PULSES[@]}"; do echo --pulse "$(echo "$p / $RATE" | bc -l)"; done) \
  $(for t in "${TRAINS[@]}"; do echo --train "$t"; done) || rc=$?
if (( NPAIRS > 0 )); then
  printf '  validator per pair (%d pairs)   script validator (3 processes) %.1f ms, in one process %.2f ms\n' \
    "$NPAIRS" "$script_ms" "$lib_ms"
fi
printf '  replica searches by the validator %d (pairs with an entry in one result only)\n' \
  "$(cat "$PROOT"/log_*/cv_validator.log 2>/dev/null | grep -c 'replica searches:' || true)"
printf '  faults injected                 %d (%s)\n' "$next_fault" "${FAULTS[*]:0:$next_fault}"
if (( next_fault != ${#FAULTS[@]} )); then
  echo "FAIL only $next_fault of ${#FAULTS[@]} faults injected"
  rc=1
fi
printf '  campaign run time               %.0f s\n' "$(echo "$(date +%s.%N) - $T0" | bc)"
exit $rc

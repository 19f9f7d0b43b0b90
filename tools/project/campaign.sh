#!/bin/bash
# A campaign on the project: a recording with injected pulses and a train
# (cv_mkwu --guppi) -> cv_split into the project's work/ -> work units by
# the work generator -> four Debian boinc-client hosts, two honest and two
# cheating (forged results; a colluding pair that returns one forgery for a
# work unit both hold; the upload handler attacked by host 3) -> uploads ->
# validation -> assimilation into the catalogue -> its HTML report. Faults
# are injected on the way; then the outcome is checked and the figures printed.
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
    *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64 ;;
  esac
done
export CV_BIN

HOSTS="1 2 3 4"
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
  for n in 3 4; do [[ -d $(cheat_dir "$n") ]] && cheat_release "$n"; done  # no task left at the gate
  for n in $HOSTS; do client_stop "$n"; done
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

wu_where() { sql -e "SELECT COUNT(*) FROM workunit w WHERE w.name LIKE '${REC}\\_%' $1"; }
res_where() { sql -e "SELECT COUNT(*) FROM result r JOIN workunit w ON w.id=r.workunitid WHERE w.name LIKE '${REC}\\_%' $1"; }

# poll_until SECONDS DESCRIPTION COMMAND...: as wait_for, while the hosts
# are asked for work and the daemons kept up, as in the main loop.
poll_until() {
  local limit=$1 what=$2 t0=$SECONDS last=-5 n
  shift 2
  until "$@"; do
    (( SECONDS - t0 < limit )) || { event "timed out ($limit s) waiting for $what"; return 1; }
    if (( SECONDS - last >= 5 )); then
      last=$SECONDS
      for n in $HOSTS; do [[ -f $(client_dir "$n")/client.pid ]] && ! client_alive "$n" && client_start "$n"; done
      clients_poke $HOSTS
      inproj bin/start >/dev/null 2>&1 || true
    fi
    sleep 1
  done
}

BUNDLE=$DIST/corvane_1.0_x86_64-pc-linux-gnu
# The cheaters first: hosts 3 and 4 (accounts of their own, so one work unit
# can go to both) take tasks that wait at cv_cheat's gate until both hold
# one of the same work unit: the colluding pair's. Host 4 claims eight
# processors, so it goes on taking tasks while its first ones wait.
client_prepare 3 "$(account 3)" "$BUNDLE"
client_prepare 4 "$(account 4)" "$BUNDLE" 8
for n in 3 4; do client_start $n; done
uid() { sql -e "SELECT id FROM user WHERE email_addr='volunteer$1@corvane.invalid'"; }
U3=$(uid 3) U4=$(uid 4)
event "hosts 3 and 4 (cheating, anonymous platform) attached; their tasks wait"
# The pair's work unit: the one host 3 runs (held at the gate) that host 4
# holds too, while host 3 holds another task besides. A task host 3 runs
# that host 4 does not hold goes on (a forgery against an honest partner),
# so the next one comes up.
held() { sql -e "SELECT w.name FROM result r JOIN workunit w ON w.id=r.workunitid
                 WHERE w.name LIKE '${REC}\\_%' AND r.userid=$1 AND r.server_state=4"; }
PAIR=() PASSED=()
pair_found() {
  local e
  e=$(executing_wu 3)
  [[ -n $e ]] || return 1
  if ! held "$U4" | grep -qxF "$e"; then
    PASSED+=("$e")
    cheat_list 3 pass "${PASSED[@]}"
    return 1
  fi
  (( $(held "$U3" | wc -l) >= 2 )) || return 1
  PAIR=("$e")
}
if poll_until 120 "hosts 3 and 4 to hold a task of one work unit" pair_found; then
  # Both forge it alike. Host 3 runs it now and holds its other tasks; host 4
  # holds its task of it until the upload attacks are over, so host 3's
  # upload waits on the server. Host 4 gives its other tasks up (aborted:
  # another replica goes out) and takes no more work.
  for n in 3 4; do cheat_list $n pair_wus "${PAIR[@]}"; done
  # A cheater keeps its signed file_infos: the client drops them once reported.
  cp "$(client_dir 3)/client_state.xml" "$BASE/host3_state.xml"
  cheat_list 3 pass "${PASSED[@]}" "${PAIR[@]}"
  bcmd 4 --project "$URL" nomorework >/dev/null
  while read -r name wu; do
    [[ $wu == "${PAIR[0]}" ]] || bcmd 4 --task "$URL" "$name" abort >/dev/null || true
  done < <(sql -e "SELECT r.name, w.name FROM result r JOIN workunit w ON w.id=r.workunitid
                   WHERE w.name LIKE '${REC}\\_%' AND r.userid=$U4 AND r.server_state=4")
  event "colluding pair: hosts 3 and 4 both hold ${PAIR[*]}; host 4 gave up its other tasks, takes no more work"
fi
for n in 1 2; do
  client_prepare $n "$(account $n)"
  client_start $n
done
event "hosts 1 and 2 (honest) attached"

# The upload attacks, at a moment they matter: host 3's finished upload of
# a pair work unit is stored and reported (its partner, host 4, holds back),
# and host 3 holds a task of another work unit whose honest partner's upload
# is stored. Names as a perfect predictor knows them: from the database.
out_name() {  # the output file of result $1
  sql -e "SELECT xml_doc_in FROM result WHERE id=$1" | sed -n 's:.*<name>\([^<]*\)</name>.*:\1:p' | head -1
}
stored() { compgen -G "$PROOT/upload/*/$1" >/dev/null; }
in_pair() { local w; for w in "${PAIR[@]}"; do [[ $w == "$1" ]] && return 0; done; return 1; }
OWN_DONE="" OWN_NEW="" PARTNER=""
own_done() {
  local id wu name
  while read -r id wu; do
    in_pair "$wu" || continue
    name=$(out_name "$id")
    stored "$name" && { OWN_DONE=$name; return 0; }
  done < <(sql -e "SELECT r.id, w.name FROM result r JOIN workunit w ON w.id=r.workunitid
                   WHERE w.name LIKE '${REC}\\_%' AND r.userid=$U3 AND r.server_state=5 AND r.outcome=1")
  return 1
}
held_with_partner() {
  local id wu other mine partner
  while read -r id wu other; do
    in_pair "$wu" && continue
    mine=$(out_name "$id") partner=$(out_name "$other")
    stored "$partner" && ! stored "$mine" && grep -qF "<name>$mine</name>" "$(client_dir 3)/client_state.xml" ||
      continue
    OWN_NEW=$mine PARTNER=$partner
    return 0
  done < <(sql -e "SELECT a.id, w.name, b.id FROM result a JOIN workunit w ON w.id=a.workunitid
                   JOIN result b ON b.workunitid=w.id AND b.userid NOT IN ($U3, $U4)
                   WHERE w.name LIKE '${REC}\\_%' AND a.userid=$U3 AND a.server_state=4")
  return 1
}
ATTACKS=$BASE/attacks.json
rm -f "$ATTACKS"
if (( ${#PAIR[@]} )) && poll_until 150 "host 3's upload of a pair work unit" own_done; then
  event "host 3's upload $OWN_DONE stored and reported"
  if poll_until 150 "a partner's upload of a work unit host 3 holds" held_with_partner; then
    event "host 3 holds the task of $OWN_NEW; its partner's upload $PARTNER is stored"
    ns python3 "$CV_TOOLS/cv_attack.py" --url "$(sed -n 's:.*<upload_url>\(.*\)</upload_url>.*:\1:p' "$PROOT/config.xml")" \
      --upload-dir "$PROOT/upload" --log "$(ls "$PROOT"/log_*/file_upload_handler.log | head -1)" \
      --state "$BASE/host3_state.xml" --state "$(client_dir 3)/client_state.xml" --own-done "$OWN_DONE" --own-new "$OWN_NEW" \
      --partner "$PARTNER" --out "$ATTACKS" >"$BASE/attacks.txt" 2>&1 || true
    cat "$BASE/attacks.txt"
    event "upload attacks by host 3: $(grep -c '\[refused\]' "$BASE/attacks.txt" || true) refused, $(grep -c '\[SUCCEEDED\]' "$BASE/attacks.txt" || true) succeeded"
  fi
fi
for n in 3 4; do cheat_release $n; done
event "the cheaters' tasks let on"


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
  for n in $HOSTS; do
    client_alive $n || { event "host $n found dead; started again"; client_start $n; }
  done
  clients_poke $HOSTS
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

# The honest search of every work unit, by the project's own search client,
# for the catalogue's contents to be held against.
REF=$BASE/reference
rm -rf "$REF"
mkdir -p "$REF"
reference() {
  local wu=$1 d
  d=$REF/run.${wu##*/}
  mkdir -p "$d"
  cp "$wu" "$d/in.dat"
  (cd "$d" && "$CV_BIN/corvane" -standalone >/dev/null 2>&1) && mv "$d/pulse.out" "$REF/$(basename "$wu" .wu).out"
  rm -rf "$d"
}
n=0
for wu in "$PROOT/work/$REC"/*.wu; do
  reference "$wu" &
  (( ++n % 8 )) || wait
done
wait
event "honest searches of the $NWU work units for the catalogue check"

echo
echo "timeline:"
printf '  %s\n' "${TIMELINE[@]}"
echo "checks:"
rc=0
ns env PATH=$SYSPATH CV_PROJECT_ROOT="$PROOT" PYTHONPATH="$CV_TOOLS" python3 "$CV_TOOLS/campaign_check.py" \
  --prefix "$REC" --cheater volunteer3 --cheater volunteer4 --attacks "$ATTACKS" --reference "$REF" \
  --forged "$(cheat_dir 3)/forged" --forged "$(cheat_dir 4)/forged" --t0 "${T0%.*}" --cpu "$(echo "$CPU1 - $CPU0" | bc)" \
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

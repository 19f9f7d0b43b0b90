# Volunteers' hosts for the campaign (sourced after lib.sh): Debian's
# boinc-client, each from an empty data folder in the project's namespace,
# attached by an account file whose authenticator the project's web RPC
# gave. Client N answers GUI RPCs on 127.0.0.1:(31420+N) inside the namespace.

CLIENTS=$BASE/clients

client_dir() { echo "$CLIENTS/c$1"; }
client_pid() { cat "$(client_dir "$1")/client.pid" 2>/dev/null; }
client_alive() { local p; p=$(client_pid "$1") && [[ -n $p ]] && kill -0 "$p" 2>/dev/null; }
bcmd() {
  local n=$1
  shift
  (cd "$(client_dir "$n")" && ns timeout 20 boinccmd --host "127.0.0.1:$((31420 + n))" \
    --passwd "rpc$n" "$@")
}

# account N: the authenticator of volunteer N, made through create_account.php
# (lookup_account.php when it exists already). The password hash is the
# project's md5(password + email).
account() {
  local n=$1 email="volunteer$1@corvane.invalid" pw="pw$1-$$" hash auth reply
  hash=$(printf '%s%s' "$pw" "$email" | md5sum | cut -d' ' -f1)
  reply=$(ns curl -s --max-time 30 -G "${URL}create_account.php" --data-urlencode "email_addr=$email" \
    --data-urlencode "passwd_hash=$hash" --data-urlencode "user_name=volunteer$n")
  auth=$(sed -n 's:.*<authenticator>\([0-9a-f_]*\)</authenticator>.*:\1:p' <<<"$reply")
  if [[ -z $auth ]]; then
    # An account of this address exists (an earlier campaign): its password differs, so
    # the project's database gives the authenticator.
    auth=$(sql -e "SELECT authenticator FROM user WHERE email_addr='volunteer$n@corvane.invalid'")
  fi
  [[ $auth =~ ^[0-9a-f_]+$ ]] || die "no account for volunteer $n: $reply"
  echo "$auth"
}

# client_prepare N AUTH [BUNDLE_FOR_CHEATING [NCPUS]]
client_prepare() {
  local n=$1 auth=$2 cheat=${3:-} ncpus=${4:-1} d pdir
  d=$(client_dir "$n")
  rm -rf "$d"
  mkdir -p "$d"
  echo "rpc$n" >"$d/gui_rpc_auth.cfg"
  cat >"$d/cc_config.xml" <<EOF
<cc_config>
  <log_flags><task/><file_xfer/><sched_ops/></log_flags>
  <options>
    <ncpus>$ncpus</ncpus>
    <no_gpus>1</no_gpus>
    <allow_multiple_clients>1</allow_multiple_clients>
    <dont_contact_ref_site>1</dont_contact_ref_site>
    <no_info_fetch>1</no_info_fetch>
    <skip_cpu_benchmarks>1</skip_cpu_benchmarks>
  </options>
</cc_config>
EOF
  # Every URL the client could fetch on its own points at this machine.
  cat >"$d/nvc_config.xml" <<EOF
<nvc_config>
  <network_test_url>http://127.0.0.1/</network_test_url>
  <client_version_check_url>http://127.0.0.1/</client_version_check_url>
  <client_download_url>http://127.0.0.1/</client_download_url>
  <client_new_version_text></client_new_version_text>
</nvc_config>
EOF
  # Run on a busy machine; fetch one task at a time.
  cat >"$d/global_prefs_override.xml" <<EOF
<global_preferences>
  <run_if_user_active>1</run_if_user_active>
  <suspend_cpu_usage>0</suspend_cpu_usage>
  <idle_time_to_run>0</idle_time_to_run>
  <max_ncpus_pct>100</max_ncpus_pct>
  <cpu_usage_limit>100</cpu_usage_limit>
  <work_buf_min_days>0.0001</work_buf_min_days>
  <work_buf_additional_days>0</work_buf_additional_days>
  <cpu_scheduling_period_minutes>60</cpu_scheduling_period_minutes>
</global_preferences>
EOF
  cat >"$d/account_127.0.0.1_$PROJ.xml" <<EOF
<account>
    <master_url>$URL</master_url>
    <authenticator>$auth</authenticator>
</account>
EOF
  if [[ -n $cheat ]]; then
    pdir=$d/projects/127.0.0.1_$PROJ
    mkdir -p "$pdir"
    cp "$cheat"/* "$pdir/"
    rm -f "$pdir/app_info.xml" "$pdir/version.xml" "$pdir/README"
    install -m 755 "$CV_TOOLS/cv_cheat.sh" "$pdir/cv_cheat"
    install -m 755 "$CV_BIN/cv_forge" "$pdir/cv_forge"
    python3 "$CV_TOOLS/cheat_app_info.py" "$cheat/app_info.xml" "$pdir/app_info.xml"
    # A cheater's tasks wait at cv_cheat's gate until the campaign lets them on.
    touch "$pdir/hold"
  fi
}

# What the cheating hosts' cv_cheat reads from their project folders (see
# cv_cheat.sh): "hold" stops every task at the gate but those of the work
# units in "pass"; "pair_wus" names the work units of the colluding pair.
cheat_dir() { echo "$(client_dir "$1")/projects/127.0.0.1_$PROJ"; }
cheat_release() { rm -f "$(cheat_dir "$1")/hold"; }
# The work unit of the task client N runs now.
executing_wu() {
  bcmd "$1" --get_tasks 2>/dev/null | awk '/^ *WU name:/ { w = $3 } /active_task_state: EXECUTING/ { print w }'
}
cheat_list() {  # cheat_list N FILE NAME...: written whole, so a task never reads half of it
  local d n=$1 f=$2
  shift 2
  d=$(cheat_dir "$n")
  printf '%s\n' "$@" >"$d/$f.new" && mv "$d/$f.new" "$d/$f"
}

client_start() {
  local n=$1 d
  d=$(client_dir "$n")
  # No X display: the client would watch it for idleness and die with it.
  (cd "$d" && exec env -u DISPLAY -u XAUTHORITY -u WAYLAND_DISPLAY nsenter -t "$(cat "$NSPID")" -n \
    /usr/bin/boinc --dir "$d" \
    --gui_rpc_port $((31420 + n)) --allow_multiple_clients --no_gpus --no_info_fetch \
    --skip_cpu_benchmarks --redirectio </dev/null >"$d/client.out" 2>&1) &
  echo $! >"$d/client.pid"
  disown $!  # its kill in a fault is no news for the shell
  wait_for 60 "client $n" bcmd "$n" --get_cc_status >/dev/null 2>&1
}

# The client's task processes: children of its PID.
client_apps() { pgrep -P "$(client_pid "$1")" 2>/dev/null || true; }

client_stop() {
  local n=$1 p apps
  client_alive "$n" || return 0
  p=$(client_pid "$n")
  apps=$(client_apps "$n")
  bcmd "$n" --quit >/dev/null 2>&1 || kill "$p"
  wait_for 30 "client $n to quit" sh -c "! kill -0 $p 2>/dev/null" || kill -9 "$p" 2>/dev/null || true
  for a in $apps; do kill "$a" 2>/dev/null || true; done
  rm -f "$(client_dir "$n")/client.pid"
}

client_kill() {  # kill -9, as a crash or a power cut would; its tasks exit on their own
  local n=$1 p apps
  p=$(client_pid "$n")
  apps=$(client_apps "$n")
  kill -9 "$p"
  wait_for 30 "client $n to die" sh -c "! kill -0 $p 2>/dev/null"
  # A task notices its client gone within a minute and exits; end it at once.
  for a in $apps; do kill -9 "$a" 2>/dev/null || true; done
}

# Ask for work now, and retry transfers that are backing off (after the
# web server was down), as a volunteer's "Retry pending transfers" does.
clients_poke() {
  local n
  for n in "$@"; do
    client_alive "$n" || continue
    bcmd "$n" --network_available >/dev/null 2>&1 || true
    bcmd "$n" --project "$URL" update >/dev/null 2>&1 || true
  done
}

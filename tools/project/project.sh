#!/bin/bash
# The Corvane project on this machine: BOINC's server, a database server and
# a web server of its own, all in a network namespace that holds only lo.
#
#   project.sh up DIST       build the server once, start everything, make the
#                            project (first time), register the bundles of DIST
#   project.sh stop          stop what up started: daemons by BOINC's bin/stop,
#                            the servers by their own stop commands and PIDs
#   project.sh db-start|db-stop|web-start|web-stop   one server (fault injection)
#
# Env: CV_PROJECT_BASE (default /var/tmp/corvane-project), CV_BOINC_SERVER,
# CV_BIN (the built tools: cv_validate, cv_catalog; default build/bin),
# CV_VALIDATOR (framework: cv_validator, the default; script: script_validator
# with cv_validate; chosen when the project is made).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
REPO=$(cd "$CV_TOOLS/../.." && pwd)
CV_BIN=${CV_BIN:-$REPO/build/bin}
CV_VALIDATOR=${CV_VALIDATOR:-framework}

# The project's user may not be able to read the checkout (a private folder,
# as a CI clone is): what it runs or reads from there is copied into the
# project's base first.
staged() {  # staged PATH: prints a copy of PATH (file or folder) the project's user can read
  local to
  to=$BASE/staged/$(basename "$1")
  mkdir -p "$BASE/staged"
  rm -rf "$to"
  cp -r "$1" "$to"
  chmod -R a+rX "$BASE/staged"
  echo "$to"
}

netns_start() {
  ns_alive && return 0
  mkdir -p "$BASE"
  unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
  echo $! >"$NSPID"
  wait_for 10 "the network namespace" test -e "/proc/$(cat "$NSPID")/ns/net"
  ns ip link set lo up
  # Nothing but loopback: a lookup of any name fails at once.
  [[ $(ns ip -o link show | wc -l) -eq 1 ]] || die "the namespace holds more than lo"
}

db_start() {
  db_alive && return 0
  local d=$BASE/mysql
  mkdir -p "$d"
  chown mysql:mysql "$d"
  if [[ ! -d $d/data/mysql ]]; then
    mariadb-install-db --no-defaults --user=mysql --datadir="$d/data" --skip-test-db \
      >"$d/install.log" 2>&1 || die "mariadb-install-db failed, see $d/install.log"
  fi
  ns_server /usr/sbin/mariadbd --no-defaults --user=mysql --datadir="$d/data" \
    --socket="$DB_SOCK" --pid-file="$DB_PID" --bind-address=127.0.0.1 --port=3306 \
    --skip-name-resolve --log-error="$d/error.log" </dev/null >/dev/null 2>&1 &
  wait_for 60 "the database server" db_alive
}

db_stop() {
  db_alive || return 0
  mysqladmin -S "$DB_SOCK" -u root shutdown
}

db_account() {
  [[ -s $BASE/db.pass ]] || { head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$BASE/db.pass"; }
  chmod 600 "$BASE/db.pass"
  # The password is random base64 letters and digits: safe inside the quotes.
  sql_root -e "CREATE USER IF NOT EXISTS '$PROJ'@'127.0.0.1' IDENTIFIED BY '$(db_pass)';
               GRANT ALL PRIVILEGES ON *.* TO '$PROJ'@'127.0.0.1'; FLUSH PRIVILEGES;"
}

# Apache from a configuration of its own: loopback only, CGI and PHP, run as
# the project's user (so uploads land in files it owns), PHP's notices kept
# out of the XML replies.
web_conf() {
  local d=$BASE/apache m=/usr/lib/apache2/modules
  mkdir -p "$d"
  cat >"$HTTPD_CONF" <<EOF
ServerRoot /etc/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:80
PidFile $d/httpd.pid
Mutex file:$d
DefaultRuntimeDir $d
User $PUSER
Group $PUSER
ErrorLog $d/error.log
LogFormat "%h %t \"%r\" %>s %b %D" timed
CustomLog $d/access.log timed
HostnameLookups Off
LoadModule mpm_prefork_module $m/mod_mpm_prefork.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_host_module $m/mod_authz_host.so
LoadModule alias_module $m/mod_alias.so
LoadModule mime_module $m/mod_mime.so
LoadModule dir_module $m/mod_dir.so
LoadModule cgi_module $m/mod_cgi.so
LoadModule php_module $m/libphp8.2.so
TypesConfig /etc/mime.types
DirectoryIndex index.php index.html
<FilesMatch "\.php\$">
    SetHandler application/x-httpd-php
</FilesMatch>
php_admin_flag display_errors off
php_admin_value error_log $d/php_errors.log
<Directory />
    AllowOverride None
    Require all denied
</Directory>
IncludeOptional $PROOT/$PROJ.httpd.conf
EOF
}

web_start() {
  httpd_alive && return 0
  web_conf
  ns_server /usr/sbin/apache2 -f "$HTTPD_CONF" -k start
  wait_for 30 "the web server" httpd_alive
}

web_stop() {
  httpd_alive || return 0
  local p
  p=$(httpd_pid)
  ns /usr/sbin/apache2 -f "$HTTPD_CONF" -k stop
  wait_for 30 "the web server to stop" sh -c "! kill -0 $p 2>/dev/null"
}

user_make() {
  id "$PUSER" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$PUSER"
  mkdir -p "$BASE/home"
  chown "$PUSER:$PUSER" "$BASE" "$BASE/home"
  chmod 755 "$BASE"
}

project_make() {
  [[ -f $PROOT/made.stamp ]] && return 0
  rm -rf "$PROOT"
  (cd "$SRC/tools" && asp ./make_project --no_query --srcdir "$SRC" --project_root "$PROOT" \
    --url_base http://127.0.0.1/ --project_host "$(hostname)" \
    --db_host 127.0.0.1 --db_user "$PROJ" --db_passwd "$(db_pass)" --db_name "$PROJ" \
    --drop_db_first "$PROJ" "Corvane") >"$BASE/make_project.log" 2>&1 ||
    die "make_project failed, see $BASE/make_project.log"
  # 7.20.5 writes href="url" here: a client would try to look up the host "url".
  printf '<!-- <scheduler>%s</scheduler> -->\n<link rel="boinc_scheduler" href="%s">\n' \
    "$CGI_URL" "$CGI_URL" | asp tee "$PROOT/html/user/schedulers.txt" >/dev/null
  inproj python3 "$(staged "$CV_TOOLS/configure_project.py")" "$PROOT" "$CV_VALIDATOR"
  inproj bin/xadd >/dev/null
  asp mkdir -p "$PROOT/catalog" "$PROOT/work" "$PROOT/results"
  asp touch "$PROOT/made.stamp"
}

# The tools the daemons call, copied into the project's bin/ (the script
# validator and assimilator run ../bin/NAME).
tools_install() {
  local f
  for f in cv_validate cv_catalog corvane; do
    [[ -x $CV_BIN/$f ]] || die "$CV_BIN/$f is missing (make build)"
    install -o "$PUSER" -g "$PUSER" "$CV_BIN/$f" "$PROOT/bin/$f"
  done
  for f in cv_assimilate.py cv_workgen.py cv_report_daemon.sh cv_validate_init.sh cv_validate_compare.sh; do
    install -o "$PUSER" -g "$PUSER" "$CV_TOOLS/$f" "$PROOT/bin/${f%.*}"
  done
  install -o "$PUSER" -g "$PUSER" -m 644 "$CV_TOOLS/cvproject.py" "$PROOT/bin/cvproject.py"
  sh "$CV_TOOLS/build-validator.sh" "$BASE/cv_validator" "$(dirname "$CV_BIN")"
  install -o "$PUSER" -g "$PUSER" "$BASE/cv_validator" "$PROOT/bin/cv_validator"
  install -o "$PUSER" -g "$PUSER" -m 644 "$CV_TOOLS/templates/corvane_in" \
    "$CV_TOOLS/templates/corvane_out" "$PROOT/templates/"
}

versions_register() {
  local dist=$1 dir n=0
  # This machine's platform first: its files keep their names in download/,
  # and each folder is signed and registered before the next is compared.
  for dir in "$dist"/corvane_*_x86_64-pc-linux-gnu "$dist"/corvane_*_aarch64-unknown-linux-gnu; do
    [[ -d $dir && -f $dir/version.xml ]] || continue
    inproj python3 "$(staged "$CV_TOOLS/app_version.py")" "$(staged "$dir")" "$PROOT/apps/corvane" "$PROOT/download"
    # update_versions asks before signing each file with the project's code key.
    { yes y || true; } | inproj bin/update_versions >>"$BASE/update_versions.log" 2>&1 ||
      die "update_versions failed, see $BASE/update_versions.log"
    ! grep -q '^Error' "$BASE/update_versions.log" || die "update_versions: $(grep -m1 '^Error' "$BASE/update_versions.log")"
    n=$((n + 1))
  done
  (( n > 0 )) || die "no bundles in $dist (make package)"
}

# PIDs of the project's running daemons (a stale PID file may name another
# process by now: only those working in the project's folder count).
daemon_pids() {
  local p
  for p in $(cat "$PROOT"/pid_*/*.pid 2>/dev/null); do
    [[ $(readlink "/proc/$p/cwd" 2>/dev/null) == "$PROOT"* ]] && echo "$p"
  done
  return 0
}

daemons_start() {
  inproj bin/start >/dev/null
  wait_for 60 "the project's daemons" sh -c "cd '$PROOT' && ! bin/status 2>/dev/null | grep -q 'not running'"
}

# BOINC's stop signals the daemons; then wait for each by its PID (a daemon
# in the middle of a pass finishes it), so none outlives the database.
daemons_stop() {
  [[ -x $PROOT/bin/stop ]] || return 0
  local pids p
  pids=$(daemon_pids)
  ns_alive && inproj bin/stop >/dev/null 2>&1 || true
  for p in $pids; do
    wait_for 60 "daemon $p to stop" sh -c "! kill -0 $p 2>/dev/null" || kill -9 "$p" 2>/dev/null || true
  done
}

cmd_up() {
  local dist=${1:-$REPO/dist}
  dist=$(cd "$dist" && pwd)
  sh "$CV_TOOLS/build-server.sh" "$SERVER"
  [[ -d $CGROUP ]] || mkdir -p "$CGROUP" 2>/dev/null || log "no processor-time group; server CPU not measured"
  user_make
  netns_start
  db_start
  db_account
  project_make
  web_start
  tools_install
  : >"$BASE/update_versions.log"
  versions_register "$dist"
  daemons_start
  ns curl -s --max-time 20 "$CGI_URL" | grep -q scheduler_reply || die "the scheduler does not answer"
  log "project $URL is up (in the namespace of PID $(cat "$NSPID")); stop it with make project-stop"
}

cmd_stop() {
  [[ -d $BASE ]] || return 0
  if ns_alive; then
    daemons_stop
    web_stop || true
  fi
  db_stop || true
  wait_for 60 "the database server to stop" sh -c "! mysqladmin -S '$DB_SOCK' -u root ping >/dev/null 2>&1" || true
  if ns_alive; then kill "$(cat "$NSPID")"; fi
  rm -f "$NSPID"
  # The group goes once its last process has exited.
  [[ -d $CGROUP ]] && { wait_for 30 "the server's processes to exit" rmdir "$CGROUP" 2>/dev/null || true; }
  log "project stopped"
}

case ${1:-} in
  up) shift; cmd_up "$@" ;;
  stop) cmd_stop ;;
  db-start) db_start ;;
  db-stop) db_stop ;;
  web-start) web_start ;;
  web-stop) web_stop ;;
  -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' ;;
  *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64 ;;
esac

#!/bin/bash
# The Corvane project on this machine: BOINC's server, a database server and
# a web tier of its own (Apache as the web user; php-fpm and fcgiwrap as the
# project's user for the pages and the CGI programs), all in a network
# namespace that holds only lo.
#
#   project.sh up DIST       build the server once, start everything, make the
#                            project (first time), register the bundles of DIST
#   project.sh stop          stop what up started: daemons by BOINC's bin/stop,
#                            the servers by their own stop commands and PIDs
#   project.sh db-start|db-stop|web-start|web-stop   one tier (fault injection)
#
# DIST: bundles signed by tools/package/sign.sh (make sign): the signatures
# and the public key in DIST/signatures/. Env: CV_PROJECT_BASE (default
# /var/tmp/corvane-project), CV_BOINC_SERVER, CV_BIN (the built tools:
# cv_validate, cv_catalog; default build/bin), CV_VALIDATOR (framework:
# cv_validator, the default; script: script_validator with cv_validate;
# chosen when the project is made), CV_SPOT_CHECK (the share of canonical
# results the validator confirms by a replica search, 0 to 1; given at every
# up, the default 1 when unset), CV_SIGNING_DIR (the operator's key folder,
# default ~/.corvane-signing), CV_PROJECT_USER, CV_WEB_USER (cvboinc, cvweb).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
REPO=$(cd "$CV_TOOLS/../.." && pwd)
CV_BIN=${CV_BIN:-$REPO/build/bin}
CV_VALIDATOR=${CV_VALIDATOR:-framework}

# The project's user may not be able to read the checkout (a private folder,
# as a CI clone is): what it runs or reads from there is copied into the
# project's base first.
staged() {  # staged PATH [NAME]: prints a copy of PATH (file or folder) the project's user can read
  local to
  to=$BASE/staged/${2:-$(basename "$1")}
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
  chown root:root "$BASE/db.pass"
  chmod 600 "$BASE/db.pass"
  # The project's database only (make_project's --drop_db_first drops and
  # makes it again, which these privileges allow); an account made with a
  # grant on every database loses that. The password is random base64
  # letters and digits: safe inside the quotes.
  sql_root -e "CREATE USER IF NOT EXISTS '$PROJ'@'127.0.0.1' IDENTIFIED BY '$(db_pass)';
               REVOKE ALL PRIVILEGES ON *.* FROM '$PROJ'@'127.0.0.1';
               GRANT ALL PRIVILEGES ON \`$PROJ\`.* TO '$PROJ'@'127.0.0.1'; FLUSH PRIVILEGES;"
}

# The web tier: Apache as the web user serves the static files (html/,
# download/) and hands PHP pages to php-fpm and the two CGI programs (the
# scheduler and the upload handler) to fcgiwrap, both running as the
# project's user, which alone reads config.xml and keys/. Loopback only;
# PHP's notices kept out of the XML replies.
sockets_dir() {
  # Set-group-ID: a socket made in it belongs to the web user's group, and
  # nobody else reaches one.
  install -d -o "$PUSER" -g "$WUSER" -m 2750 "$SOCKS"
}

fpm_start() {
  fpm_alive && return 0
  local d=$BASE/php-fpm bin
  bin=$(ls /usr/sbin/php-fpm[0-9]* 2>/dev/null | sort -V | tail -1)
  [[ -x $bin ]] || die "php-fpm is missing (tools/install-deps.sh)"
  mkdir -p "$d"
  [[ -f $d/php_errors.log ]] || install -o "$PUSER" -g "$PUSER" -m 640 /dev/null "$d/php_errors.log"
  cat >"$FPM_CONF" <<EOF
[global]
pid = $FPM_PID
error_log = $d/error.log
daemonize = yes

[$PROJ]
user = $PUSER
group = $PUSER
listen = $FPM_SOCK
listen.owner = $PUSER
listen.group = $WUSER
listen.mode = 0660
pm = dynamic
pm.max_children = 8
pm.start_servers = 2
pm.min_spare_servers = 1
pm.max_spare_servers = 4
security.limit_extensions = .php
env[PATH] = $SYSPATH
php_admin_flag[display_errors] = off
php_admin_flag[log_errors] = on
php_admin_value[error_log] = $d/php_errors.log
EOF
  sockets_dir
  rm -f "$FPM_SOCK"
  ns_server "$bin" --fpm-config "$FPM_CONF" </dev/null >>"$d/start.log" 2>&1 ||
    die "php-fpm did not start, see $d/start.log and $d/error.log"
  wait_for 30 "php-fpm" sh -c "test -S '$FPM_SOCK'"
}

fpm_stop() {
  fpm_alive || return 0
  local p
  p=$(cat "$FPM_PID")
  kill -QUIT "$p"  # finishes the requests in hand
  wait_for 30 "php-fpm to stop" sh -c "! kill -0 $p 2>/dev/null"
}

# fcgiwrap runs these two programs only, each as a plain CGI program (the
# server is built without FastCGI), as the project's user.
cgi_start() {
  cgi_alive && return 0
  local d=$BASE/fcgiwrap
  [[ -x $PROOT/cgi-bin/cgi && -x $PROOT/cgi-bin/file_upload_handler ]] ||
    die "$PROOT/cgi-bin lacks the scheduler or the upload handler"
  mkdir -p "$d"
  sockets_dir
  rm -f "$CGI_SOCK"
  # Every step execs the next: the background job's PID is fcgiwrap's.
  (exec nsenter -t "$(cat "$NSPID")" -n sh -c 'if [ -d "$0" ]; then echo $$ >"$0/cgroup.procs"; fi; exec "$@"' \
    "$CGROUP" setpriv --reuid="$PUSER" --regid="$PUSER" --init-groups env -i PATH=$SYSPATH LANG=C.UTF-8 \
    sh -c 'umask 007; exec /usr/sbin/fcgiwrap -c 4 -s "unix:$0" -p "$1" -p "$2"' \
    "$CGI_SOCK" "$PROOT/cgi-bin/cgi" "$PROOT/cgi-bin/file_upload_handler") </dev/null >>"$d/error.log" 2>&1 &
  echo $! >"$FCGI_PID"
  wait_for 30 "fcgiwrap" sh -c "test -S '$CGI_SOCK'"
}

cgi_stop() {
  cgi_alive || return 0
  local p kids k
  p=$(cat "$FCGI_PID")
  # Its preforked workers, and any program one runs, go with it.
  kids=$(pgrep -P "$p" || true)
  kill "$p" $kids 2>/dev/null || true
  for k in "$p" $kids; do
    wait_for 30 "fcgiwrap $k to stop" sh -c "! kill -0 $k 2>/dev/null" || kill -9 "$k" 2>/dev/null || true
  done
  rm -f "$FCGI_PID" "$CGI_SOCK"
}

web_conf() {
  local d=$BASE/apache m=/usr/lib/apache2/modules u=$PROOT/html/user o=$PROOT/html/ops
  local php="proxy:unix:$FPM_SOCK|fcgi://php-fpm" cgi="proxy:unix:$CGI_SOCK|fcgi://fcgiwrap"
  mkdir -p "$d"
  cat >"$HTTPD_CONF" <<EOF
ServerRoot /etc/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:80
PidFile $HTTPD_PID
Mutex file:$d
DefaultRuntimeDir $d
User $WUSER
Group $WUSER
ErrorLog $d/error.log
LogFormat "%h %t \"%r\" %>s %b %D" timed
CustomLog $d/access.log timed
HostnameLookups Off
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_host_module $m/mod_authz_host.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule alias_module $m/mod_alias.so
LoadModule mime_module $m/mod_mime.so
LoadModule dir_module $m/mod_dir.so
LoadModule env_module $m/mod_env.so
LoadModule proxy_module $m/mod_proxy.so
LoadModule proxy_fcgi_module $m/mod_proxy_fcgi.so
TypesConfig /etc/mime.types
<Directory />
    AllowOverride None
    Require all denied
</Directory>

# The project's URLs, as make_project's $PROJ.httpd.conf has them.
Alias /$PROJ/download $PROOT/download
Alias /$PROJ/stats $PROOT/html/stats
Alias /$PROJ/user_profile $PROOT/html/user_profile
Alias /${PROJ}_ops $o
Alias /${PROJ}_cgi $PROOT/cgi-bin
Alias /$PROJ $u
<Directory "$PROOT/download">
    Require all granted
</Directory>
<Directory "$PROOT/html/stats">
    Require all granted
</Directory>
<Directory "$PROOT/html/user_profile">
    Require all granted
</Directory>
<Directory "$u">
    DirectoryIndex index.php index.html
    Require all granted
    <FilesMatch "\.php\$">
        SetHandler "$php"
    </FilesMatch>
</Directory>
<Directory "$o">
    AllowOverride AuthConfig
    DirectoryIndex index.php
    Require all granted
    <FilesMatch "\.php\$">
        SetHandler "$php"
    </FilesMatch>
</Directory>
<Directory "$PROOT/cgi-bin">
    Require all denied
    ProxyFCGIBackendType GENERIC
    SetEnv BOINC_PROJECT_DIR $PROOT
    <FilesMatch "^(cgi|file_upload_handler)\$">
        Require all granted
        SetHandler "$cgi"
    </FilesMatch>
</Directory>
EOF
}

httpd_start() {
  httpd_alive && return 0
  web_conf
  ns_server /usr/sbin/apache2 -f "$HTTPD_CONF" -k start
  wait_for 30 "the web server" httpd_alive
}

httpd_stop() {
  httpd_alive || return 0
  local p
  p=$(httpd_pid)
  kill -TERM "$p"  # what apache2 -k stop sends
  wait_for 30 "the web server to stop" sh -c "! kill -0 $p 2>/dev/null"
}

web_start() {
  [[ -d $PROOT/html ]] || die "no project in $PROOT (project.sh up)"
  fpm_start
  cgi_start
  httpd_start
}

web_stop() {
  local rc=0
  httpd_stop || rc=1
  cgi_stop || rc=1
  fpm_stop || rc=1
  return $rc
}

user_make() {
  local u
  [[ $WUSER != "$PUSER" && $WUSER != root ]] || die "the web user ($WUSER) must be a user of its own, not $WUSER"
  for u in "$PUSER" "$WUSER"; do
    # A project coming up beside this one may make the user at the same moment.
    id "$u" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$u" || id "$u" >/dev/null
  done
  mkdir -p "$BASE/home"
  chown "$PUSER:$PUSER" "$BASE" "$BASE/home"
  chmod 755 "$BASE"
}

project_make() {
  local dist=$1
  [[ -f $PROOT/made.stamp ]] && return 0
  rm -rf "$PROOT"
  (cd "$SRC/tools" && asp ./make_project --no_query --srcdir "$SRC" --project_root "$PROOT" \
    --url_base http://127.0.0.1/ --project_host "$(hostname)" \
    --db_host 127.0.0.1 --db_user "$PROJ" --db_passwd "$(db_pass)" --db_name "$PROJ" \
    --drop_db_first "$PROJ" "Corvane") >"$BASE/make_project.log" 2>&1 ||
    die "make_project failed, see $BASE/make_project.log"
  # The code-signing pair make_project made goes: the project trusts the
  # operator's key, whose private half never comes to the server.
  rm -f "$PROOT/keys/code_sign_private"
  install -o "$PUSER" -g "$PUSER" -m 600 "$dist/signatures/code_sign_public" "$PROOT/keys/code_sign_public"
  files_secure
  # 7.20.5 writes href="url" here: a client would try to look up the host "url".
  printf '<!-- <scheduler>%s</scheduler> -->\n<link rel="boinc_scheduler" href="%s">\n' \
    "$CGI_URL" "$CGI_URL" | asp tee "$PROOT/html/user/schedulers.txt" >/dev/null
  project_configure "$CV_VALIDATOR"
  inproj bin/xadd >/dev/null
  asp mkdir -p "$PROOT/catalog" "$PROOT/work" "$PROOT/results"
  asp touch "$PROOT/made.stamp"
}

# This version's settings, at every start: the validator given when the
# project is made, the one it was made with afterwards.
project_configure() {
  local args=()
  [[ -n ${CV_SPOT_CHECK:-} ]] && args=(--spot-check "$CV_SPOT_CHECK")
  inproj python3 "$(staged "$CV_TOOLS/configure_project.py")" "${args[@]}" "$PROOT" "$@" ||
    die "configure_project.py failed"
}

# keys/ 0700 with every key 0600 and config.xml (the database password)
# 0600, all the project user's; db.pass root's 0600. Set, then checked.
files_secure() {
  local k=$PROOT/keys f want
  chown -R "$PUSER:$PUSER" "$k" "$PROOT/config.xml"
  chmod 700 "$k"
  find "$k" -mindepth 1 -exec chmod 600 {} +
  chmod 600 "$PROOT/config.xml"
  chown root:root "$BASE/db.pass"
  chmod 600 "$BASE/db.pass"
  for f in "$k" "$k"/* "$PROOT/config.xml" "$BASE/db.pass"; do
    case $f in
      "$k") want="700 $PUSER" ;;
      "$BASE/db.pass") want="600 root" ;;
      *) want="600 $PUSER" ;;
    esac
    [[ $(stat -c '%a %U' "$f") == "$want" ]] || die "$f is $(stat -c '%a %U' "$f"), not $want"
  done
}

# The project trusts the operator's public key, which signed the bundles of
# DIST (tools/package/sign.sh); no code-signing private key stays under
# $BASE. A project made before kept its pair in keys/: the private key goes
# to the operator's folder when that has none yet, so volunteers' hosts keep
# trusting the project.
signing_keys() {
  local dist=$1 k=$PROOT/keys left
  [[ -s $dist/signatures/code_sign_public ]] ||
    die "$dist holds no signatures/code_sign_public: sign the bundles first (make sign: sh tools/package/sign.sh $dist)"
  if [[ -f $k/code_sign_private ]]; then
    if [[ ! -s $SIGNING/code_sign_private ]]; then
      install -d -o root -g root -m 700 "$SIGNING"
      install -o root -g root -m 644 "$k/code_sign_public" "$SIGNING/code_sign_public"
      install -o root -g root -m 600 "$k/code_sign_private" "$SIGNING/code_sign_private"
      rm -f "$k/code_sign_private"
      log "moved the project's code-signing key to $SIGNING"
    elif cmp -s "$k/code_sign_private" "$SIGNING/code_sign_private"; then
      rm -f "$k/code_sign_private"
    else
      die "$k/code_sign_private differs from the operator's key in $SIGNING: keep in $SIGNING the pair volunteers' hosts trust (the project's, keys/code_sign_public), then make sign and up again"
    fi
  fi
  if ! cmp -s "$dist/signatures/code_sign_public" "$k/code_sign_public"; then
    die "the bundles in $dist are signed with a key other than the project's (keys/code_sign_public, which volunteers' hosts trust): sign them with the project's key in $SIGNING (make sign) and up again"
  fi
  left=$(find "$BASE" -name code_sign_private -print -quit)
  [[ -z $left ]] || die "a code-signing private key is under $BASE: $left"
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
  local dist=$1 dir n=0 base ver plat vnum out f e
  # This machine's platform first: its files keep their names in download/,
  # and each folder is registered before the next is compared.
  for dir in "$dist"/corvane_*_x86_64-pc-linux-gnu "$dist"/corvane_*_aarch64-unknown-linux-gnu; do
    [[ -d $dir && -f $dir/version.xml ]] || continue
    base=${dir##*/} ver=${base#corvane_}
    ver=${ver%%_*} plat=${base#"corvane_${ver}_"}
    [[ $ver =~ ^[0-9]+\.[0-9]+$ && $plat =~ ^[a-z0-9_-]+$ ]] || die "$dir: not a bundle folder"
    vnum=$(( ${ver%.*} * 100 + 10#${ver#*.} ))
    [[ -d $dist/signatures/$base ]] || die "$dist/signatures/$base is missing: sign the bundles (make sign)"
    inproj python3 "$(staged "$CV_TOOLS/app_version.py")" "$(staged "$dir")" "$PROOT/apps/corvane" "$PROOT/download" \
      "$(staged "$dist/signatures/$base" "$base.signatures")" ||
      die "app_version.py failed for $dir"
    # Each file with its signature, checked against the key the project
    # hands to volunteers' hosts before the database holds it.
    for f in "$PROOT/apps/corvane/$ver/$plat"/*; do
      [[ $f == *.sig || ${f##*/} == version.xml ]] && continue
      "$CRYPT" -verify "$f" "$f.sig" "$PROOT/keys/code_sign_public" >/dev/null 2>&1 ||
        die "the signature of $f does not verify against keys/code_sign_public (make sign)"
    done
    # The one question update_versions asks of a new version; a notice or an
    # error is never answered.
    out=$(printf 'y\n' | inproj bin/update_versions 2>&1) || { printf '%s\n' "$out" >>"$BASE/update_versions.log"; die "update_versions failed, see $BASE/update_versions.log"; }
    printf '%s\n' "$out" >>"$BASE/update_versions.log"
    ! grep -q NOTICE <<<"$out" || die "update_versions: $(grep -m1 NOTICE <<<"$out" | sed 's/^ *//') (see $BASE/update_versions.log)"
    e=$(grep -m1 Error <<<"$out" | sed 's/^ *//') || true
    [[ -z $e ]] || die "update_versions: $e (see $BASE/update_versions.log)"
    [[ $(sql -e "SELECT COUNT(*) FROM app_version v JOIN app a ON a.id=v.appid JOIN platform p ON p.id=v.platformid
                 WHERE a.name='corvane' AND p.name='$plat' AND v.version_num=$vnum AND v.plan_class=''") -ge 1 ]] ||
      die "update_versions did not add corvane $ver for $plat, see $BASE/update_versions.log"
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
  if [[ -f $PROOT/made.stamp ]]; then
    project_configure
  else
    [[ -s $dist/signatures/code_sign_public ]] ||
      die "$dist holds no signatures/code_sign_public: sign the bundles first (make sign: sh tools/package/sign.sh $dist)"
    project_make "$dist"
  fi
  signing_keys "$dist"
  files_secure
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
  if ns_alive; then daemons_stop; fi
  web_stop || true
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
  -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' ;;
  *) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 64 ;;
esac

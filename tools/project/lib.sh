# Shared by the project's scripts (sourced, bash). Everything that talks runs
# inside one network namespace holding only lo; its holder's PID is in
# $BASE/netns.pid. The database server, Apache, php-fpm and fcgiwrap are
# instances of their own (data, configuration, sockets and PID files under
# $BASE), so a project never touches the machine's own services and two
# projects never meet.

CV_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SERVER=${CV_BOINC_SERVER:-/opt/corvane-boinc/server}
SRC=$SERVER/src
BASE=${CV_PROJECT_BASE:-/var/tmp/corvane-project}
PROJ=corvane
PROOT=$BASE/project
URL=http://127.0.0.1/$PROJ/
CGI_URL=http://127.0.0.1/${PROJ}_cgi/cgi
PUSER=${CV_PROJECT_USER:-cvboinc}
# Apache's user: it reads what it serves and reaches the project's programs
# through two sockets, never config.xml or keys/.
WUSER=${CV_WEB_USER:-cvweb}
# The operator's code-signing key folder (tools/package/sign.sh): never under $BASE.
SIGNING=${CV_SIGNING_DIR:-$(getent passwd "$(id -un)" | cut -d: -f6)/.corvane-signing}
CRYPT=$SERVER/src/lib/crypt_prog
NSPID=$BASE/netns.pid
SYSPATH=/usr/sbin:/usr/bin:/sbin:/bin   # BOINC's tools need Debian's python3 (and MySQLdb)
DB_SOCK=$BASE/mysql/mysqld.sock
DB_PID=$BASE/mysql/mysqld.pid
HTTPD_CONF=$BASE/apache/httpd.conf
HTTPD_PID=$BASE/apache/httpd.pid
# PHP pages in php-fpm, the CGI programs in fcgiwrap, both as the project's
# user; Apache reaches them through these sockets.
SOCKS=$BASE/sockets
FPM_SOCK=$SOCKS/php-fpm.sock
CGI_SOCK=$SOCKS/fcgiwrap.sock
FPM_CONF=$BASE/php-fpm/php-fpm.conf
FPM_PID=$BASE/php-fpm/php-fpm.pid
FCGI_PID=$BASE/fcgiwrap/fcgiwrap.pid
# Server processor time is counted by a cpuacct group holding every server
# process (database, web server, CGI, daemons); clients stay outside it.
CGROUP=/sys/fs/cgroup/cpuacct/corvane-$(printf '%s' "$BASE" | md5sum | cut -c1-12)

log() { echo "[$(date -u +%T)] $*"; }
die() { echo "project: $*" >&2; exit 1; }

ns_alive() { [[ -f $NSPID ]] && kill -0 "$(cat "$NSPID")" 2>/dev/null; }
ns() { nsenter -t "$(cat "$NSPID")" -n "$@"; }
# In the namespace and the server's processor-time group.
ns_server() {
  ns sh -c 'if [ -d "$0" ]; then echo $$ >"$0/cgroup.procs"; fi; exec "$@"' "$CGROUP" "$@"
}
# As the project's user, in the namespace and the group, with the system's tools only.
asp() {
  ns_server runuser -u "$PUSER" -- env -i PATH=$SYSPATH HOME="$BASE/home" USER="$PUSER" \
    LANG=C.UTF-8 "$@"
}
# In the project folder as the project's user.
inproj() { (cd "$PROOT" && asp "$@"); }

db_pass() { cat "$BASE/db.pass"; }
# The database client as the project's database user (loopback TCP in the namespace).
sql() { ns mysql -N -B -h 127.0.0.1 -u "$PROJ" -p"$(db_pass)" "$PROJ" "$@"; }
sql_root() { mysql -S "$DB_SOCK" -u root "$@"; }

db_alive() { mysqladmin -S "$DB_SOCK" -u root ping >/dev/null 2>&1; }
# pid_alive FILE NAME: FILE names a live process whose program is NAME (a
# stale PID file may name another process by now).
pid_alive() {
  local p
  p=$(cat "$1" 2>/dev/null) && [[ $p =~ ^[0-9]+$ ]] && kill -0 "$p" 2>/dev/null &&
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == "$2"* ]]
}
httpd_pid() { cat "$HTTPD_PID" 2>/dev/null; }
httpd_alive() { pid_alive "$HTTPD_PID" apache2; }
fpm_alive() { pid_alive "$FPM_PID" php-fpm; }
cgi_alive() { pid_alive "$FCGI_PID" fcgiwrap; }

# wait_for SECONDS DESCRIPTION COMMAND...: poll until COMMAND succeeds.
wait_for() {
  local limit=$1 what=$2 t0=$SECONDS
  shift 2
  until "$@"; do
    (( SECONDS - t0 < limit )) || { echo "project: timed out waiting for $what" >&2; return 1; }
    sleep 0.5
  done
}

cpu_used_s() {  # server processor seconds so far
  [[ -f $CGROUP/cpuacct.usage ]] && awk '{printf "%.2f", $1 / 1e9}' "$CGROUP/cpuacct.usage" || echo 0
}

#!/bin/bash
# The project's keys and privileges, on a project of its own in a fresh
# folder under /tmp: owners and modes of keys/, config.xml and db.pass; the
# web user reads neither config.xml nor a key while the pages, the scheduler
# and the upload handler answer; the database account holds nothing beyond
# its own database; no code-signing private key under the project's folder;
# every registered file's signature verifies against the operator's public
# key; update_versions said nothing of a key; after stop nothing the project
# started is left. Skips (77) as short_campaign.sh does.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLS=$HERE/../../tools/project
SERVER=${CV_BOINC_SERVER:-/opt/corvane-boinc/server}
DIST=${CV_DIST:-}
[[ $(id -u) -eq 0 ]] || { echo "security: not root, skipped"; exit 77; }
unshare -n true 2>/dev/null || { echo "security: no network namespaces here, skipped"; exit 77; }
for p in /usr/sbin/mariadbd /usr/sbin/apache2 /usr/sbin/fcgiwrap; do
  [[ -x $p ]] || { echo "security: $p missing (tools/install-deps.sh), skipped"; exit 77; }
done
ls /usr/sbin/php-fpm[0-9]* >/dev/null 2>&1 || { echo "security: php-fpm missing (tools/install-deps.sh), skipped"; exit 77; }
[[ -f $SERVER/built.stamp ]] || { echo "security: no BOINC server in $SERVER (make project-server), skipped"; exit 77; }
[[ -d $DIST/corvane_1.0_x86_64-pc-linux-gnu ]] || { echo "security: no bundles (make package), skipped"; exit 77; }
[[ -s $DIST/signatures/code_sign_public ]] || { echo "security: the bundles are not signed (make sign), skipped"; exit 77; }

base=$(mktemp -d /tmp/corvane-project-test.XXXXXX)
scratch=$(mktemp -d /tmp/corvane-security-test.XXXXXX)  # outside the project's folder
export CV_PROJECT_BASE=$base
. "$TOOLS/lib.sh"
fails=0
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what=$1
  shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; fails=$((fails + 1)); fi
}
fails_as_web() { ! runuser -u "$WUSER" -- cat "$1" >/dev/null 2>&1; }
answers() { ns curl -s --max-time 20 "$1" | grep -q "$2"; }  # answers URL PATTERN
no_global_grant() { ! grep 'ON \*\.\*' <<<"$1" | grep -qv '^GRANT USAGE ON'; }
mode_is() { [[ $(stat -c '%a %U' "$1") == "$2" ]] || { echo "      $1 is $(stat -c '%a %U' "$1"), not $2"; return 1; }; }
finish() {
  bash "$TOOLS/project.sh" stop >/dev/null 2>&1
  rm -rf "$base" "$scratch"
}
trap finish EXIT

t0=$SECONDS
bash "$TOOLS/project.sh" up "$DIST" >"$base/up.log" 2>&1 || { cat "$base/up.log"; echo "FAIL  project up"; exit 1; }
nsino=$(stat -Lc %i "/proc/$(cat "$NSPID")/ns/net")

# Owners and modes.
check "keys/ 0700 $PUSER" mode_is "$PROOT/keys" "700 $PUSER"
for k in "$PROOT"/keys/*; do check "keys/${k##*/} 0600 $PUSER" mode_is "$k" "600 $PUSER"; done
check "config.xml 0600 $PUSER" mode_is "$PROOT/config.xml" "600 $PUSER"
check "db.pass 0600 root" mode_is "$BASE/db.pass" "600 root"

# The web user reads no secret; the tier answers all the same.
check "Apache's workers run as $WUSER" \
  test -n "$(pgrep -u "$WUSER" -f "apache2 -f $HTTPD_CONF")"
for f in config.xml keys/upload_private keys/upload_public keys/code_sign_public; do
  check "$WUSER cannot read $f" fails_as_web "$PROOT/$f"
done
check "the scheduler answers" answers "$CGI_URL" '<scheduler_reply>' 
reply=$(ns curl -s --max-time 20 -G "${URL}create_account.php" --data-urlencode "email_addr=probe@corvane.invalid" \
  --data-urlencode "passwd_hash=$(printf 'pwprobe@corvane.invalid' | md5sum | cut -d' ' -f1)" --data-urlencode "user_name=probe")
check "create_account.php returns an authenticator" grep -q '<authenticator>[0-9a-f]*</authenticator>' <<<"$reply"
reply=$(ns curl -s --max-time 20 --data-binary $'<data_server_request>\n<core_client_major_version>7</core_client_major_version>\n<get_file_size>probe.out</get_file_size>\n</data_server_request>\n' \
  "http://127.0.0.1/${PROJ}_cgi/file_upload_handler")
check "file_upload_handler answers get_file_size" grep -q '<file_size>0</file_size>' <<<"$reply"
check "Apache serves the master page" answers "$URL" boinc_scheduler

# The database account: its own database only.
grants=$(sql_root -N -e "SHOW GRANTS FOR '$PROJ'@'127.0.0.1'")
check "no grant on *.* beyond USAGE" no_global_grant "$grants"
check "all privileges on the project's database" grep -q "GRANT ALL PRIVILEGES ON \`$PROJ\`\.\*" <<<"$grants"

# Code signing: no private key here; the registered signatures are the operator's.
check "no code_sign_private under $BASE" test -z "$(find "$BASE" -name code_sign_private)"
check "keys/code_sign_public is the operator's" cmp -s "$PROOT/keys/code_sign_public" "$SIGNING/code_sign_public"
sigs=$base/sigs
mkdir -p "$sigs"
ns mysql -N -B -r -h 127.0.0.1 -u "$PROJ" -p"$(db_pass)" "$PROJ" -e "SELECT xml_doc FROM app_version" >"$sigs/xml" 2>/dev/null
python3 - "$sigs" <<'PY' || { echo "FAIL  the app versions' XML"; fails=$((fails + 1)); }
import re, sys
d = sys.argv[1]
text = open(d + '/xml').read()
n = 0
for m in re.finditer(r'<file_info>\s*<name>([^<]+)</name>.*?<file_signature>\s*(.*?)</file_signature>', text, re.S):
    name, sig = m.group(1), m.group(2).strip() + '\n'
    if not re.match(r'^[A-Za-z0-9][A-Za-z0-9._+-]*$', name):
        sys.exit('odd file name %r' % name)
    open('%s/%s.sig' % (d, name), 'w').write(sig)
    n += 1
if n < 10:
    sys.exit('only %d signed files registered' % n)
PY
nsig=0 bad=0
for s in "$sigs"/*.sig; do
  f=${s##*/}
  f=${f%.sig}
  "$CRYPT" -verify "$PROOT/download/$f" "$s" "$SIGNING/code_sign_public" >/dev/null 2>&1 || { echo "      $f: signature does not verify"; bad=1; }
  nsig=$((nsig + 1))
done
for f in "$PROOT"/download/*; do  # every file handed out is a registered, signed one
  [[ -f $sigs/${f##*/}.sig ]] || { echo "      ${f##*/} in download/ has no registered signature"; bad=1; }
done
check "the signatures of all $nsig registered files verify against the operator's key" test "$bad" -eq 0 -a "$nsig" -gt 0
check "update_versions printed no NOTICE" test "$(grep -c NOTICE "$BASE/update_versions.log")" -eq 0
check "update_versions added both versions" test "$(grep -c 'App version added successfully' "$BASE/update_versions.log")" -eq 2

# A second up (the settings applied again, nothing made twice) keeps it so.
bash "$TOOLS/project.sh" up "$DIST" >"$base/up2.log" 2>&1
rc=$?
(( rc == 0 )) || tail -3 "$base/up2.log"
check "a second up succeeds" test $rc -eq 0
check "config.xml still 0600 after the second up" mode_is "$PROOT/config.xml" "600 $PUSER"

# Bundles the project must refuse, each on a copy of DIST: up stops with
# the message, and the project's keys stay as they were.
bad_copy() {  # bad_copy CASE: makes $scratch/CASE, prints its path
  local d=$scratch/$1
  rm -rf "$d"
  mkdir -p "$d"
  cp -r "$DIST"/corvane_1.0_* "$DIST/signatures" "$d/" 2>/dev/null
  rm -f "$d"/*.tar.gz
  case $1 in
    unsigned) rm -rf "$d/signatures" ;;
    one-sig-missing) rm -f "$d"/signatures/corvane_1.0_x86_64-pc-linux-gnu/velm_logo.sig ;;
    swapped-sig) cp "$d"/signatures/corvane_1.0_x86_64-pc-linux-gnu/{user_logo,velm_logo}.sig ;;
    other-key) CV_SIGNING_DIR=$scratch/other-signing-key CV_PROJECT_BASE=$scratch/none sh "$HERE/../../tools/package/sign.sh" "$d" >/dev/null ;;
    key-on-server) "$CRYPT" -genkey 1024 "$PROOT/keys/code_sign_private" "$scratch/other_public" >/dev/null ;;
  esac
  echo "$d"
}
refused() {  # refused CASE MESSAGE
  local d out
  d=$(bad_copy "$1")
  out=$(bash "$TOOLS/project.sh" up "$d" 2>&1) && { echo "      up succeeded"; return 1; }
  grep -q "$2" <<<"$out" || { echo "      said: $(tail -1 <<<"$out")"; return 1; }
}
while read -r case message; do
  check "up refuses $case: $message" refused "$case" "$message"
done <<'CASES'
unsigned holds no signatures/code_sign_public: sign the bundles first
one-sig-missing has no signature velm_logo.sig (make sign)
swapped-sig does not verify against keys/code_sign_public
other-key are signed with a key other than the project's
key-on-server differs from the operator's key
CASES
check "the planted code-signing key is still the only one under the project" \
  test "$(find "$BASE" -name code_sign_private)" = "$PROOT/keys/code_sign_private"
rm -f "$PROOT/keys/code_sign_private"
check "keys/code_sign_public unchanged" cmp -s "$PROOT/keys/code_sign_public" "$SIGNING/code_sign_public"
bash "$TOOLS/project.sh" up "$DIST" >"$base/up3.log" 2>&1
rc=$?
(( rc == 0 )) || tail -3 "$base/up3.log"
check "up with the signed bundles again" test $rc -eq 0

# Stop: nothing the project started is left in its namespace.
bash "$TOOLS/project.sh" stop >"$base/stop.log" 2>&1
check "stop succeeds" test $? -eq 0
left=""
for p in /proc/[0-9]*; do
  [[ $(stat -Lc %i "$p/ns/net" 2>/dev/null) == "$nsino" ]] || continue
  [[ $(awk '{print $3}' "$p/stat" 2>/dev/null) == Z ]] && continue
  left="$left ${p#/proc/}:$(tr '\0' ' ' <"$p/cmdline" | cut -c1-60)"
done
check "nothing left in the project's namespace${left:+:$left}" test -z "$left"
check "no socket or PID file of a running server left" \
  test ! -e "$CGI_SOCK" -a ! -e "$FPM_SOCK" -a ! -e "$FCGI_PID" -a ! -e "$FPM_PID" -a ! -e "$HTTPD_PID" -a ! -e "$NSPID"
echo "security: $fails failed, $((SECONDS - t0)) s"
(( fails == 0 ))

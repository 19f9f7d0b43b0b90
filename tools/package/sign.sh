#!/bin/sh
# Signs the bundles for a project with the operator's code-signing key,
# which stays on the operator's side: for every file each bundle's
# version.xml names, DIST/signatures/BUNDLE/NAME.sig (BOINC's signature
# text, what crypt_prog -sign prints and update_versions takes), and the
# public key as DIST/signatures/code_sign_public. The bundles themselves (what
# volunteers get, and their archives) stay as make package made them.
#
#   sh tools/package/sign.sh DIST
#
# The key folder is CV_SIGNING_DIR (default ~/.corvane-signing of the user
# running it: /root/.corvane-signing for root), mode 0700. It is made once:
# from the code-signing key of the project in CV_PROJECT_BASE when that
# project still holds one (so volunteers' hosts keep trusting the project),
# otherwise a new pair by crypt_prog -genkey 1024.
set -eu
usage() {
    cat <<USAGE
Usage: sign.sh DIST
Writes DIST/signatures/corvane_<version>_<platform>/NAME.sig for every file the
version.xml of each bundle DIST/corvane_<version>_<platform>/ names, each checked
with crypt_prog -verify, and DIST/signatures/code_sign_public. Key folder: \$CV_SIGNING_DIR (default
~/.corvane-signing), made on first use.
Exit status: 0 signed; 1 no bundle, no crypt_prog or a signature failed; 64 usage.
USAGE
}
case ${1:-} in -h | --help) usage; exit 0 ;; esac
[ $# -eq 1 ] || { usage >&2; exit 64; }
DIST=$1
die() { echo "sign: $*" >&2; exit 1; }
HOME_DIR=$(getent passwd "$(id -un)" | cut -d: -f6)
KEYS=${CV_SIGNING_DIR:-${HOME_DIR:-/root}/.corvane-signing}
SERVER=${CV_BOINC_SERVER:-/opt/corvane-boinc/server}
CRYPT=$SERVER/src/lib/crypt_prog
OLD=${CV_PROJECT_BASE:-/var/tmp/corvane-project}/project/keys
[ -x "$CRYPT" ] || die "$CRYPT is missing (make project-server)"
[ -d "$DIST" ] || die "$DIST is not a folder (make package)"

# The folder is made once, under a lock: two signing runs may start at once.
umask 077
mkdir -p "$KEYS"
chmod 700 "$KEYS"
exec 9>"$KEYS/.lock"
flock 9
if [ ! -s "$KEYS/code_sign_private" ]; then
    if [ -s "$OLD/code_sign_private" ] && [ -s "$OLD/code_sign_public" ]; then
        cp "$OLD/code_sign_private" "$KEYS/code_sign_private.new"
        cp "$OLD/code_sign_public" "$KEYS/code_sign_public"
        mv "$KEYS/code_sign_private.new" "$KEYS/code_sign_private"
        rm -f "$OLD/code_sign_private"
        echo "sign: moved the code-signing key of the project in ${OLD%/project/keys} to $KEYS"
    else
        rm -f "$KEYS/new_private" "$KEYS/new_public"
        "$CRYPT" -genkey 1024 "$KEYS/new_private" "$KEYS/new_public" >/dev/null ||
            die "crypt_prog -genkey failed"
        mv "$KEYS/new_public" "$KEYS/code_sign_public"
        mv "$KEYS/new_private" "$KEYS/code_sign_private"
        echo "sign: made a code-signing key pair in $KEYS (back it up: volunteers' hosts trust only it)"
    fi
fi
[ -s "$KEYS/code_sign_public" ] || die "$KEYS holds code_sign_private but no code_sign_public"
chmod 600 "$KEYS/code_sign_private"
chmod 644 "$KEYS/code_sign_public"
exec 9>&-

umask 022
SIGS=$DIST/signatures
mkdir -p "$SIGS"
nb=0 nf=0
for dir in "$DIST"/corvane_*_*; do
    [ -d "$dir" ] && [ -f "$dir/version.xml" ] || continue
    out=$SIGS/${dir##*/}
    rm -rf "$out"
    mkdir -p "$out"
    for name in $(sed -n 's:.*<physical_name>\(.*\)</physical_name>.*:\1:p' "$dir/version.xml"); do
        case $name in */* | .* | "") die "$dir/version.xml names $name, which is not a file of the bundle" ;; esac
        f=$dir/$name
        [ -f "$f" ] || die "$dir/version.xml names $name, which is not in the bundle"
        "$CRYPT" -sign "$f" "$KEYS/code_sign_private" >"$out/$name.sig.new" 2>"$out/$name.err" ||
            die "crypt_prog -sign $f failed: $(cat "$out/$name.err")"
        "$CRYPT" -verify "$f" "$out/$name.sig.new" "$KEYS/code_sign_public" >/dev/null 2>&1 ||
            die "the signature of $f does not verify against $KEYS/code_sign_public"
        rm -f "$out/$name.err"
        mv "$out/$name.sig.new" "$out/$name.sig"
        nf=$((nf + 1))
    done
    nb=$((nb + 1))
done
[ "$nb" -gt 0 ] || die "no bundles in $DIST (make package)"
install -m 644 "$KEYS/code_sign_public" "$SIGS/code_sign_public"
echo "sign: $nf files of $nb bundles in $DIST signed with $KEYS/code_sign_private (signatures in $SIGS)"

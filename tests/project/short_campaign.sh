#!/bin/bash
# The short campaign of the test suite on a project of its own, in a fresh
# folder outside the tree, stopped and removed at the end. Skips (77)
# without what it needs: root (the namespace, the project's user), network
# namespaces, the servers' packages, BOINC's server (make project-server)
# and the bundles (make package).
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLS=$HERE/../../tools/project
SERVER=${CV_BOINC_SERVER:-/opt/corvane-boinc/server}
[[ $(id -u) -eq 0 ]] || { echo "short campaign: not root, skipped"; exit 77; }
unshare -n true 2>/dev/null || { echo "short campaign: no network namespaces here, skipped"; exit 77; }
for p in /usr/sbin/mariadbd /usr/sbin/apache2 /usr/bin/boinc; do
  [[ -x $p ]] || { echo "short campaign: $p missing (tools/install-deps.sh), skipped"; exit 77; }
done
[[ -f $SERVER/built.stamp ]] || { echo "short campaign: no BOINC server in $SERVER (make project-server), skipped"; exit 77; }
[[ -d ${CV_DIST:-}/corvane_1.0_x86_64-pc-linux-gnu ]] || { echo "short campaign: no bundles (make package), skipped"; exit 77; }
base=$(mktemp -d /tmp/corvane-project-test.XXXXXX)
export CV_PROJECT_BASE=$base
bash "$TOOLS/campaign.sh" --short
rc=$?
bash "$TOOLS/project.sh" stop >/dev/null 2>&1
rm -rf "$base"
exit $rc

#!/bin/sh
# Installs the Debian packages the build and the tests need. Quick when all
# are present; runs apt-get update only when something is missing.
set -e
PKGS="cmake make g++ clang libclang-rt-14-dev libboinc-app-dev libfftw3-dev libjpeg-dev
freeglut3-dev libglu1-mesa-dev xvfb x11-apps imagemagick googletest libgtest-dev
libbenchmark-dev libcairo2-dev boinc-client iproute2 time libsqlite3-dev libpq-dev postgresql
chromium"
# The bundles (make package): static freeglut's X libraries, readelf, and the
# ARM64 cross build with its libraries from Debian's multiarch archive.
PKGS="$PKGS libxi-dev libxxf86vm-dev binutils crossbuild-essential-arm64 qemu-user-static
libfftw3-dev:arm64 libglut-dev:arm64 libglu1-mesa-dev:arm64 libgl-dev:arm64 libjpeg62-turbo-dev:arm64
libx11-dev:arm64 libxi-dev:arm64 libxxf86vm-dev:arm64"
# The splitter's round trips read and write recordings with the baseband
# package (third_party), which runs on these.
PKGS="$PKGS python3-astropy python3-numpy"
# BOINC's application libraries for the bundles, built from its source by
# tools/package/build_boinc.sh: autotools, and its graphics library's X
# dependencies for both architectures.
PKGS="$PKGS autoconf automake libtool m4 libxmu-dev libxmu-dev:arm64"
# The project in a box (make project): BOINC's server is built from source
# and needs MariaDB, Apache, PHP (php-fpm runs the pages as the project's
# user, fcgiwrap its CGI programs) and Debian's python3 with its MySQL
# module under the name "python".
PKGS="$PKGS pkg-config patch curl default-libmysqlclient-dev
libssl-dev libcurl4-openssl-dev zlib1g-dev mariadb-server mariadb-client apache2
libapache2-mod-php php-cli php-fpm fcgiwrap php-mysql php-gd php-xml php-mbstring php-curl python3-mysqldb
python-is-python3"

missing=""
for p in $PKGS; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
# boinc-client would start its own service at install; the tests never use it.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
# env carries the setting through sudo, which resets the environment.
if [ -n "$missing" ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi

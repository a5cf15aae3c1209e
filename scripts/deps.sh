# Sourced by the scripts: installs the build dependencies that are missing (as root), or says
# the one apt-get line to run and stops (as anyone else).
morlan_packages="cmake make g++ pkg-config libxml2-dev libzip-dev libgtest-dev libgmock-dev libgdal-dev libproj-dev gdal-bin imagemagick"
morlan_missing=""
for p in $morlan_packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    morlan_missing="$morlan_missing $p"
  fi
done
if [ -n "$morlan_missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing the missing build dependencies:$morlan_missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends $morlan_missing
  else
    echo "Missing build dependencies. Install them with:" >&2
    echo "  sudo apt-get install -y$morlan_missing" >&2
    exit 1
  fi
fi

#!/usr/bin/env bash
# The .deb installed by dpkg, as root, and the installed tool run:
#
#   deb_installed_test.sh DEB SAMPLE HOST-BOOKLIFT
#
# /usr/bin/booklift upgrades a copy of the sample as the host's build does, man finds the man page,
# and the copyright file and the README are where Debian keeps them; then the
# package is removed. Without root it is skipped; where a booklift package is
# installed already it fails rather than replace and remove the user's.
set -euo pipefail
deb=$1 sample=$2 host=$3
. "$(dirname "$0")/checks.sh" package-deb-installed
package_made "$deb"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the .deb needs root"
    exit 77
fi
if grep -q 'install ok installed' <<< "$(dpkg-query -W -f='${Status}' booklift 2> /dev/null)"; then
    fail "a booklift package is installed on this machine: this check would replace it, then remove it"
fi
trap 'dpkg -r booklift > /dev/null 2>&1; end_host' EXIT

dpkg -i "$deb"
same_upgrade "$sample" "$host" /usr/bin/booklift
man -w booklift > /dev/null || fail "man does not find the man page"
for file in copyright README.md.gz; do
    [ -f /usr/share/doc/booklift/$file ] || fail "/usr/share/doc/booklift/$file is not installed"
done
dpkg -r booklift
echo "installed deb ok: /usr/bin/booklift upgrades the sample, man booklift is found, then the package is removed"

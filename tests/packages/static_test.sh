#!/usr/bin/env bash
# The static tarball, as a user of any Linux on x86-64 unpacks it:
#
#   static_test.sh TARBALL SAMPLE HOST-BOOKLIFT
#
# One folder of the tarball's name holding the program, its man page, the
# README and the licence, each with a release's mode and root's; the
# program with no dynamic section, so that it needs no C library; the man
# page sending its reader to the files beside it, not to a system's
# /usr/share/doc; and the program, run on the sample, giving the same lines
# and bytes as the host's build.
set -euo pipefail
tarball=$1 sample=$2 host=$3
. "$(dirname "$0")/checks.sh" package-static
package_made "$tarball"

listing=$(tar -tzvf "$tarball")
echo "$listing"
fixed_modes "$listing"
folder=$(basename "$tarball" .tar.gz)
[ "$(tar -tzf "$tarball" | sort)" = "$(printf "$folder/%s\n" LICENSE README.md booklift booklift.1 | sort)" ] ||
    fail "it holds other members than $folder/ with booklift, booklift.1, README.md and LICENSE"
tar -xzf "$tarball" -C "$scratch"
grep -q 'no dynamic section' <<< "$(readelf -d "$scratch/$folder/booklift")" || fail "its program is linked dynamically"
! grep -n '/usr/share' "$scratch/$folder/booklift.1" || fail "its man page names files that it does not install"
grep -q '^\.IR README\.md' "$scratch/$folder/booklift.1" || fail "its man page does not name the README beside it"

same_upgrade "$sample" "$host" "$scratch/$folder/booklift"
echo "static tarball ok: $(basename "$tarball"), its program upgrades the sample as the host's build does"

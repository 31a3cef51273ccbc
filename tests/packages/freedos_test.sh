#!/usr/bin/env bash
# The FreeDOS package, as FreeDOS's package tools and a FreeDOS user meet it:
#
#   freedos_test.sh BOOKLIFT.ZIP VERSION [FREEDOS-RUN SAMPLE HOST-BOOKLIFT]
#
# Its layout and only 8.3 upper-case names, deflated, each member with a
# release's mode; the LSM record and its fields, the version the project's;
# the texts in CR LF; the sources' zip. Given a runner, the packaged
# BIN\BOOKLIFT.COM, run on FreeDOS, upgrading the sample to the same lines
# and bytes as the host's build; skipped, and says why, unless
# BOOKLIFT_FREEDOS_IMAGE names a FreeDOS boot floppy.
set -euo pipefail
zip=$1 version=$2
if (($# > 2)) && [ ! -f "${BOOKLIFT_FREEDOS_IMAGE:-}" ]; then
    echo "skipped: BOOKLIFT_FREEDOS_IMAGE names no FreeDOS boot floppy (see doc/dos.md)"
    exit 77
fi
. "$(dirname "$0")/checks.sh" package-freedos
package_made "$zip"

want='APPINFO/
APPINFO/BOOKLIFT.LSM
BIN/
BIN/BOOKLIFT.COM
DOC/
DOC/BOOKLIFT/
DOC/BOOKLIFT/LICENSE.TXT
DOC/BOOKLIFT/README.TXT
SOURCE/BOOKLIFT/
SOURCE/BOOKLIFT/SOURCES.ZIP'
have=$(unzip -Z1 "$zip" | LC_ALL=C sort)
[ "$have" = "$want" ] || fail "the layout is"$'\n'"$have"
while IFS= read -r name; do
    for part in ${name//\// }; do
        [[ $part =~ ^[A-Z0-9_~-]{1,8}(\.[A-Z0-9_~-]{1,3})?$ ]] || fail "$name is no 8.3 upper-case name"
    done
done <<< "$have"
unzip -v "$zip" | awk 'NR > 3 && $NF !~ /\/$/ && $2 ~ /^(Stored|Defl)/ && $2 !~ /^Defl/ {bad = bad " " $NF} END {if (bad) {print "not deflated:" bad; exit 1}}' ||
    fail "every file must be deflated"
fixed_modes "$(zip_listing "$zip")"

unzip -q "$zip" -d "$scratch/package"
lsm=$scratch/package/APPINFO/BOOKLIFT.LSM
crlf "$lsm" "$scratch/package/DOC/BOOKLIFT/README.TXT" "$scratch/package/DOC/BOOKLIFT/LICENSE.TXT"
record=$(tr -d '\r' < "$lsm")
[ "$(head -n 1 <<< "$record")" = Begin3 ] || fail "the LSM record does not begin with Begin3"
[ "$(tail -n 1 <<< "$record")" = End ] || fail "the LSM record does not end with End"
for field in Title Version Entered-date Description Summary Keywords Author Maintained-by Platforms Copying-policy; do
    grep -q "^$field: *[^ ]" <<< "$record" || fail "the LSM record has no $field"
done
grep -q "^Version: *$version\$" <<< "$record" || fail "the LSM record's version is not $version"
grep -q "^Copying-policy: *MIT\$" <<< "$record" || fail "the LSM record's copying policy is not MIT"
grep -q "MIT License" "$scratch/package/DOC/BOOKLIFT/LICENSE.TXT" || fail "LICENSE.TXT is not the licence"
sources=$scratch/package/SOURCE/BOOKLIFT/SOURCES.ZIP
grep -qx 'upgrade/upgrade_run.cpp' <<< "$(unzip -Z1 "$sources")" || fail "SOURCES.ZIP does not hold the sources"
fixed_modes "$(zip_listing "$sources")"
grep -q '^-rwxr-xr-x' <<< "$(unzip -Z "$sources" .ci/run)" || fail "SOURCES.ZIP's programs (.ci/run) lost their execute bit"

if (($# > 2)); then
    # The packaged program on FreeDOS, beside the host's build, on the sample.
    same_upgrade "$4" "$5" "$3" "$scratch/package/BIN/BOOKLIFT.COM"
    echo "freedos package ok: $(wc -l <<< "$have") entries, the program upgrades the sample on FreeDOS"
else
    echo "freedos package ok: $(wc -l <<< "$have") entries"
fi

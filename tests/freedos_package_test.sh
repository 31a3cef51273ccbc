#!/usr/bin/env bash
# The FreeDOS package, as FreeDOS's package tools and a FreeDOS user meet it:
#
#   freedos_package_test.sh BOOKLIFT.ZIP VERSION FREEDOS-RUN SAMPLE LINUX-BOOKLIFT
#
# Its layout and only 8.3 upper-case names, deflated; the LSM record and
# its fields, the version the project's; the texts in CR LF; and the
# packaged BIN\BOOKLIFT.COM, run on FreeDOS, upgrading the sample to the
# same bytes as the Linux build does.
set -eu
zip=$1 version=$2 freedos_run=$3 sample=$4 linux=$5
fail() { echo "freedos package: $*" >&2; exit 1; }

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
have=$(unzip -Z1 "$zip" | sort)
[ "$have" = "$want" ] || fail "the layout is"$'\n'"$have"
while IFS= read -r name; do
    for part in ${name//\// }; do
        [[ $part =~ ^[A-Z0-9_~-]{1,8}(\.[A-Z0-9_~-]{1,3})?$ ]] || fail "$name is no 8.3 upper-case name"
    done
done <<< "$have"
unzip -v "$zip" | awk 'NR > 3 && $NF !~ /\/$/ && $2 ~ /^(Stored|Defl)/ && $2 !~ /^Defl/ {bad = bad " " $NF} END {if (bad) {print "not deflated:" bad; exit 1}}' ||
    fail "every file must be deflated"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unzip -q "$zip" -d "$scratch/package"
lsm=$scratch/package/APPINFO/BOOKLIFT.LSM
for text in "$lsm" "$scratch/package/DOC/BOOKLIFT/README.TXT" "$scratch/package/DOC/BOOKLIFT/LICENSE.TXT"; do
    [ "$(grep -cv $'\r$' "$text")" -eq 0 ] || fail "$(basename "$text") has a line without CR LF"
done
record=$(tr -d '\r' < "$lsm")
[ "$(head -n 1 <<< "$record")" = Begin3 ] || fail "the LSM record does not begin with Begin3"
[ "$(tail -n 1 <<< "$record")" = End ] || fail "the LSM record does not end with End"
for field in Title Version Entered-date Description Summary Keywords Author Maintained-by Platforms Copying-policy; do
    grep -q "^$field: *[^ ]" <<< "$record" || fail "the LSM record has no $field"
done
grep -q "^Version: *$version\$" <<< "$record" || fail "the LSM record's version is not $version"
grep -q "^Copying-policy: *MIT\$" <<< "$record" || fail "the LSM record's copying policy is not MIT"
grep -q "MIT License" "$scratch/package/DOC/BOOKLIFT/LICENSE.TXT" || fail "LICENSE.TXT is not the licence"
unzip -l "$scratch/package/SOURCE/BOOKLIFT/SOURCES.ZIP" | grep -q 'upgrade/upgrade_run.cpp' ||
    fail "SOURCES.ZIP does not hold the sources"

# The packaged program on FreeDOS, beside the Linux build, on the sample.
mkdir "$scratch/dos" "$scratch/linux"
cp "$sample" "$scratch/dos/PHONE.FON"
cp "$sample" "$scratch/linux/PHONE.FON"
(cd "$scratch/dos" && "$freedos_run" "$scratch/package/BIN/BOOKLIFT.COM" PHONE.FON > "$scratch/dos.out") ||
    fail "the packaged BOOKLIFT.COM failed on FreeDOS"
(cd "$scratch/linux" && "$linux" PHONE.FON > "$scratch/linux.out")
cmp -s "$scratch/dos.out" "$scratch/linux.out" || fail "the packaged BOOKLIFT.COM printed other lines"
cmp -s "$scratch/dos/PHONE.FON" "$scratch/linux/PHONE.FON" || fail "the packaged BOOKLIFT.COM wrote other bytes"
echo "freedos package ok: $(wc -l <<< "$have") entries, the program upgrades the sample on FreeDOS"

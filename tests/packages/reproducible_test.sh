#!/usr/bin/env bash
# Every package is the same bytes from any checkout, at any time, under any
# umask and time zone: the release (cmake/package/release.cmake) made twice,
# from two copies of the checkout at paths of different lengths, the second
# under umask 077, in another time zone, with its sources' times years away
# and some seconds later, both without SOURCE_DATE_EPOCH; then every package
# and SHA256SUMS compared byte for byte.
#
#   reproducible_test.sh CHECKOUT
set -euo pipefail
checkout=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "reproducible: $*" >&2; exit 1; }

# The checkout's files as git lists them, committed or not (what a build of
# this working tree packages), copied under each side's umask.
copy() { # copy FOLDER UMASK
    mkdir -p "$1"
    (cd "$checkout" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
        tar --null -T - -cf -) |
        (umask "$2" && tar -xf - -C "$1" --no-same-permissions)
}
release() { # release FOLDER UMASK TZ
    (cd "$1" && umask "$2" && env -u SOURCE_DATE_EPOCH TZ="$3" cmake -P cmake/package/release.cmake) |
        grep -E '^-- release: [a-z]' || fail "the release in $1 failed"
}
one=$scratch/one
two=$scratch/second-checkout/at/a-longer-path
copy "$one" 022
copy "$two" 077
find "$two" -exec touch -h -d '2001-02-03 04:05:06' {} +
release "$one" 022 UTC0
sleep 2 # a zip's times step by 2 seconds
release "$two" 077 XST-5:45

(cd "$one/build/release" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match the packages"
count=$(wc -l < "$one/build/release/SHA256SUMS")
# 4 .deb (amd64, i386, arm64, armhf), the static tarball, the Windows zip, the
# DOS zip and FreeDOS's BOOKLIFT.ZIP.
[ "$count" -eq 8 ] || fail "the release holds $count packages, not 8"
differ=0
while read -r _ package; do
    if ! cmp -s "$one/build/release/$package" "$two/build/release/$package"; then
        differ=1
        echo "reproducible: $package differs, first at byte $(cmp "$one/build/release/$package" \
            "$two/build/release/$package" | sed 's/.* byte \([0-9]*\).*/\1/')" >&2
        case $package in
        *.deb) diff <(dpkg-deb -c "$one/build/release/$package") <(dpkg-deb -c "$two/build/release/$package") >&2 || true ;;
        *.zip | *.ZIP) diff <(zipinfo "$one/build/release/$package") <(zipinfo "$two/build/release/$package") >&2 || true ;;
        *.tar.gz) diff <(tar -tzvf "$one/build/release/$package") <(tar -tzvf "$two/build/release/$package") >&2 || true ;;
        esac
    fi
done < "$one/build/release/SHA256SUMS"
[ "$differ" -eq 0 ] || fail "the two releases differ"
cmp -s "$one/build/release/SHA256SUMS" "$two/build/release/SHA256SUMS" || fail "SHA256SUMS differ"
echo "reproducible: the same $count packages from two checkouts, umasks, time zones and times"
cat "$one/build/release/SHA256SUMS"

#!/usr/bin/env bash
# A .deb as dpkg, lintian and a user meet it:
#
#   deb_test.sh DEB VERSION ARCH SAMPLE HOST-BOOKLIFT [EMULATOR...]
#
# Its control data: the architecture, the version, and the C library it
# needs (without dpkg-dev, cpack makes a .deb that names none); its files,
# each with a release's mode; the documents that its man page and README
# name, in it; lintian's word (none but about the maintainer's address, a
# placeholder until the project has a home); and its program, unpacked and
# run (through EMULATOR, another processor's under qemu-user) on the sample:
# the same lines and bytes as the host's build.
set -euo pipefail
deb=$1 version=$2 arch=$3 sample=$4 host=$5
shift 5
. "$(dirname "$0")/checks.sh" package-deb
package_made "$deb"

dpkg-deb --info "$deb"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "its architecture is not $arch"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "its version is not $version"
grep -qE '^libc6 \(>= 2\.[0-9]+\)$' <<< "$(dpkg-deb --field "$deb" Depends)" ||
    fail "it does not depend on the C library (libc6 (>= 2.N)): is dpkg-dev installed?"

listing=$(dpkg-deb --contents "$deb")
fixed_modes "$listing"
docs=usr/share/doc/booklift
for file in usr/bin/booklift usr/share/man/man1/booklift.1.gz $docs/copyright $docs/changelog.gz $docs/README.md.gz \
    $docs/README.DOS.txt.gz; do
    grep -qF " ./$file" <<< "$listing" || fail "it holds no /$file"
done

dpkg-deb -x "$deb" "$scratch/root"
# What the man page and the README send a reader to is in the package: the
# man page's documents, named by their paths or beside them, and the
# documents of doc/ that the README names.
named=$( (zcat "$scratch/root/usr/share/man/man1/booklift.1.gz" | grep -oE '[A-Za-z.]+\.(md|txt)\.gz|/usr/share/doc/[^ ]+'
    zcat "$scratch/root/$docs/README.md.gz" | grep -oE '`doc/[a-z]+\.md`' | tr -d '`' | sed 's/$/.gz/') | sort -u)
[ -n "$named" ] || fail "its man page and README name no document"
for document in $named; do
    [ -f "$scratch/root/$docs/$(basename "$document")" ] || fail "it lacks $(basename "$document"), which its documents name"
done

lintian --fail-on error,warning --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog "$deb"

same_upgrade "$sample" "$host" "$@" "$scratch/root/usr/bin/booklift"
echo "deb ok: $(basename "$deb"), $(wc -l <<< "$listing") members, $(wc -w <<< "$named") documents named and held," \
    "its program upgrades the sample as the host's build does"

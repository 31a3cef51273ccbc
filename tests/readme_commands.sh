#!/usr/bin/env bash
# The README's commands as a new user and a new contributor run them, each
# checked by what the README says it does: the Quick start, building from
# source, the upgrade and its refusals on Linux, the recovery's rows, the
# release and its packages, booklift.exe under Wine (through batch files,
# as a user types them) and BOOKLIFT.COM under DOSBox and on FreeDOS.
#
#   tests/readme_commands.sh
#
# As root (it runs the tool as another user, and installs and removes the
# .deb), in a checkout where `bash .ci/run` has made the Windows and DOS
# builds, with the FreeDOS boot floppy in ../shared/freedos/. Prints a line a
# command and how many worked as written; its status is the number that
# did not.
set -u
clone=$(cd "$(dirname "$0")/.." && pwd)
cd "$clone"
wine=/usr/lib/wine/wine64
export WINEPREFIX="$clone/build/wine-prefix" WINEDEBUG=-all
n=0
ok=0
row() { # what, then the check's result
    n=$((n + 1))
    if [ "$2" = ok ]; then ok=$((ok + 1)); fi
    printf '%-78s %s\n' "$1" "$2"
}
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fresh() { rm -rf "$t/w"; mkdir -p "$t/w"; cp sample/PHONE.FON "$t/w/PHONE.FON"; }

# Quick start
out=$(cmake --workflow --preset demo 2>&1); r=$?
names=$(printf '%s\n' "$out" | tail -n 4 | tr -d '\r' | paste -sd, -)
[ $r = 0 ] && [ "$names" = "Midnight Express BBS,Harbour Lights,Ann's Board,Zurich Node" ] && row "cmake --workflow --preset demo" ok || row "cmake --workflow --preset demo" "FAILED: $r $names"
expected=$(sed 's/#.*//' sample/PHONE.038.hex | xxd -r -p | sha256sum | cut -c1-64)
got=$(sha256sum build/default/demo/PHONE.FON | cut -c1-64)
[ "$expected" = "$got" ] && row "  the demo's PHONE.FON is sample/PHONE.038.hex" ok || row "  the demo's PHONE.FON is sample/PHONE.038.hex" FAILED

# Building from source
rm -rf "$t/src" && git clone -q . "$t/src" && (cd "$t/src" && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOOKLIFT_TESTS=OFF > /dev/null && cmake --build build --target booklift > /dev/null)
r=$?
[ $r = 0 ] && [ -x "$t/src/build/booklift" ] && row "cmake -S . -B build ... -DBOOKLIFT_TESTS=OFF; cmake --build build --target booklift" ok || row "build from source" "FAILED $r"
tool="$t/src/build/booklift"

# Upgrade a phonebook (Linux)
fresh; (cd "$t/w" && "$tool" PHONE.FON > /dev/null); r=$?
[ $r = 0 ] && [ "$(sha256sum < "$t/w/PHONE.FON" | cut -c1-64)" = "$expected" ] && row "booklift PHONE.FON; echo \$?  (0, the hand-checked bytes)" ok || row "booklift PHONE.FON" "FAILED $r"
out=$(cd "$t/w" && "$tool" PHONE.FON); r=$?
[ $r = 0 ] && [ "$(printf '%s' "$out" | tr -d '\r')" = "This is allready a 0.38 phonebook  /O to overwrite warning" ] && row "  again: the refusal line, status 0, file unchanged" ok || row "  again" "FAILED $r $out"
out=$(cd "$t/w" && "$tool" PHONE.FON && echo at 0.38); [ "$(printf '%s' "$out" | tail -n1)" = "at 0.38" ] && row "booklift PHONE.FON && echo at 0.38  (on a refused 0.38 phonebook)" ok || row "&& echo at 0.38" FAILED
fresh; (cd "$t/w" && "$tool" PHONE.FON > UPGRADE.LOG); r=$?
[ $r = 0 ] && [ "$(tr -d '\r' < "$t/w/UPGRADE.LOG" | wc -l)" = 4 ] && row "booklift PHONE.FON > UPGRADE.LOG  (4 lines)" ok || row "> UPGRADE.LOG" "FAILED $r"
fresh; out=$(cd "$t/w" && "$tool" --help); r=$?
[ $r != 0 ] && [ "$(printf '%s' "$out" | head -n1)" = "Fatal: Could not open phonebook" ] && row "booklift --help: Fatal: Could not open phonebook, status $r" ok || row "--help" "FAILED $r $out"
out=$("$tool"); r=$?
[ -n "$out" ] && row "booklift alone: the usage, status $r" ok || row "booklift alone" FAILED
fresh; before=$(sha256sum < "$t/w/PHONE.FON"); (cd "$t/w" && "$tool" PHONE.FON >> PHONE.FON); r=$?
[ "$before" = "$(sha256sum < "$t/w/PHONE.FON")" ] && row "booklift PHONE.FON >> PHONE.FON: refused (status $r), phonebook unchanged" ok || row ">> PHONE.FON" FAILED
fresh; old=$(sha256sum < "$t/w/PHONE.FON")
chmod 0777 "$t" "$t/w"; chmod 0444 "$t/w/PHONE.FON"; chown 65534:65534 "$t/w" "$t/w/PHONE.FON"
out=$(cd "$t/w" && setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" PHONE.FON); r=$?
[ "$(printf '%s' "$out" | head -n1)" = "Fatal: Could not open phonebook" ] && [ "$old" = "$(sha256sum < "$t/w/PHONE.FON")" ] && row "a read-only phonebook (as its owner): Could not open phonebook, unchanged" ok || row "read-only" "FAILED $out"
(cd "$t/w" && setpriv --reuid=65534 --regid=65534 --clear-groups chmod u+w PHONE.FON && setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" PHONE.FON > /dev/null); r=$?
[ $r = 0 ] && row "  chmod u+w PHONE.FON, then booklift PHONE.FON: status 0" ok || row "  chmod u+w" "FAILED $r"
fresh; chmod 0444 "$t/w/PHONE.FON"; (cd "$t/w" && "$tool" PHONE.FON > /dev/null); r=$?
[ $r = 0 ] && [ "$(sha256sum < "$t/w/PHONE.FON" | cut -c1-64)" = "$expected" ] && row "as root, a 0444 phonebook is upgraded" ok || row "root 0444" "FAILED $r"
fresh; chmod 0333 "$t/w"; chown 65534:65534 "$t/w" "$t/w/PHONE.FON"
out=$(cd "$t/w" 2>/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" PHONE.FON); r=$?
chmod 0755 "$t/w"
[ "$(printf '%s' "$out" | head -n1)" = "Fatal: Could not open phonebook" ] && row "a folder one may write but not read: Could not open phonebook (the README's hint)" ok || row "unreadable folder" "FAILED $out"
(chmod 0755 "$t/w"; cd "$t/w" && setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" PHONE.FON > /dev/null); r=$?
[ $r = 0 ] && row "  chmod u+rx of the folder, then: status 0" ok || row "  chmod u+rx" "FAILED $r"
# A user's own QUORVANE.BAK beside an old phonebook, told apart as the README says.
fresh; echo mine > "$t/w/QUORVANE.BAK"; out=$(cd "$t/w" && "$tool" PHONE.FON); r=$?
[ "$(printf '%s' "$out" | head -n1)" = "Fatal: Could not create temporary file" ] && (cd "$t/w" && mv QUORVANE.BAK MINE.BAK && "$tool" PHONE.FON > /dev/null) && [ "$(cat "$t/w/MINE.BAK")" = mine ] && row "a file of one's own named QUORVANE.BAK: Could not create..., mv to MINE.BAK, run again" ok || row "own QUORVANE.BAK" "FAILED $out"
# The states a cut finish leaves, finished as the README's table says.
fresh; cp "$t/w/PHONE.FON" "$t/w/B"; (cd "$t/w" && "$tool" PHONE.FON > /dev/null); mv "$t/w/B" "$t/w/QUORVANE.BAK"; mv "$t/w/PHONE.FON" "$t/w/QUORVANE.TMP"
out=$(cd "$t/w" && mv QUORVANE.TMP PHONE.FON && rm QUORVANE.BAK && "$tool" PHONE.FON | tr -d '\r')
[ "$out" = "This is allready a 0.38 phonebook  /O to overwrite warning" ] && row "cut between the renames: mv QUORVANE.TMP PHONE.FON, then delete QUORVANE.BAK" ok || row "middle state" "FAILED $out"
fresh; size=$(stat -c %s "$t/w/PHONE.FON"); cp "$t/w/PHONE.FON" "$t/w/B"; (cd "$t/w" && "$tool" PHONE.FON > /dev/null); mv "$t/w/B" "$t/w/QUORVANE.BAK"
out=$(cd "$t/w" && "$tool" PHONE.FON | tr -d '\r')
[ "$out" = "This is allready a 0.38 phonebook  /O to overwrite warning" ] && [ "$(stat -c %s "$t/w/QUORVANE.BAK")" = "$size" ] && (cd "$t/w" && rm QUORVANE.BAK) && row "the phonebook and QUORVANE.BAK: allready 0.38 and the old size: delete QUORVANE.BAK" ok || row "after state" "FAILED $out"

# Getting it
rm -rf "$t/rel" && git clone -q . "$t/rel/main" && ln -s "$(realpath ../shared)" "$t/rel/shared"
(cd "$t/rel/main" && cmake -P cmake/package/release.cmake > "$t/release.log" 2>&1); r=$?
files=$(ls "$t/rel/main/build/release" 2>/dev/null | paste -sd' ' -)
(cd "$t/rel/main/build/release" && sha256sum -c --quiet SHA256SUMS) && [ $r = 0 ] && row "cmake -P cmake/package/release.cmake; sha256sum -c SHA256SUMS" ok || row "release" "FAILED $r"
echo "    $files"
deb=$(ls "$t/rel/main/build/release/"booklift_*_amd64.deb)
dpkg -i "$deb" > /dev/null 2>&1 && fresh && (cd "$t/w" && booklift PHONE.FON > /dev/null) && man -w booklift > /dev/null && [ -f /usr/share/doc/booklift/safety.md.gz ] && dpkg -r booklift > /dev/null 2>&1 && row "sudo dpkg -i booklift_VERSION_amd64.deb; booklift; man booklift; /usr/share/doc/booklift/" ok || row "dpkg -i" FAILED
tar -xzf "$t/rel/main/build/release/"booklift-*-linux-x86_64-static.tar.gz -C "$t" && fresh && (cd "$t/w" && "$t"/booklift-*-static/booklift PHONE.FON > /dev/null) && row "the static tarball's booklift on the sample" ok || row "static tarball" FAILED

# Windows, under Wine
exe="$clone/build/windows/booklift.exe"
drive_c="$WINEPREFIX/drive_c"
rm -rf "$drive_c/My Data" && mkdir -p "$drive_c/My Data" && cp sample/PHONE.FON "$drive_c/My Data/PHONE.FON"
cp "$exe" "$drive_c/booklift.exe"
# A batch file, as a user would type it: arguments passed through wine to cmd /c are quoted the C way.
printf 'C:\\booklift "C:\\My Data\\PHONE.FON"\r\necho %%ERRORLEVEL%%\r\n' > "$drive_c/T1.BAT"
out=$(cd "$drive_c" && "$wine" cmd /c 'C:\T1.BAT' 2>/dev/null | tr -d '\r' | grep -v -e '^C:' -e '^$')
[ "$(printf '%s' "$out" | tail -n1)" = 0 ] && [ "$(sha256sum < "$drive_c/My Data/PHONE.FON" | cut -c1-64)" = "$expected" ] && row "Wine: booklift \"C:\\My Data\\PHONE.FON\", then echo %ERRORLEVEL%  (0)" ok || row "Wine blanks" "FAILED $out"
cp sample/PHONE.FON "$drive_c/My Data/PHONE.FON"
printf 'attrib +r PHONE.FON\r\nC:\\booklift PHONE.FON\r\nattrib -r PHONE.FON\r\nC:\\booklift PHONE.FON > UPGRADE.LOG\r\necho %%ERRORLEVEL%%\r\n' > "$drive_c/My Data/T2.BAT"
out=$(cd "$drive_c/My Data" && "$wine" cmd /c T2.BAT 2>/dev/null | tr -d '\r' | grep -v -e '^C:' -e '^$')
[ "$(printf '%s' "$out" | head -n1)" = "Fatal: Could not open phonebook" ] && [ "$(printf '%s' "$out" | tail -n1)" = 0 ] && [ "$(tr -d '\r' < "$drive_c/My Data/UPGRADE.LOG" | wc -l)" = 4 ] && row "Wine: attrib +r: refused; attrib -r PHONE.FON; booklift PHONE.FON > UPGRADE.LOG" ok || row "Wine attrib" "FAILED $out"
unzip -o -q "$t/rel/main/build/release/"booklift-*-win64.zip -d "$t/win" && cp sample/PHONE.FON "$drive_c/My Data/PHONE.FON" && (cd "$drive_c/My Data" && "$wine" "$t/win/booklift.exe" PHONE.FON > /dev/null 2>&1) && row "Wine: the zip's booklift.exe on the sample" ok || row "Windows zip" FAILED

# DOS, under DOSBox and on FreeDOS
fresh; out=$(cd "$t/w" && "$clone/tests/hosts/dosbox-run" "$clone/build/dos/BOOKLIFT.COM" PHONE.FON | tr -d '\r'); r=$?
[ $r = 0 ] && [ "$(printf '%s\n' "$out" | wc -l)" = 4 ] && [ "$(sha256sum < "$t/w/PHONE.FON" | cut -c1-64)" = "$expected" ] && row "DOSBox: BOOKLIFT PHONE.FON  (4 names, status 0, the hand-checked bytes)" ok || row "DOSBox" "FAILED $r"
unzip -o -q "$t/rel/main/build/release/"booklift-*-dos.zip -d "$t/dos" && fresh && (cd "$t/w" && "$clone/tests/hosts/dosbox-run" "$t/dos/BOOKLIFT.COM" PHONE.FON > /dev/null) && row "DOSBox: the DOS zip's BOOKLIFT.COM on the sample" ok || row "DOS zip" FAILED
fresh; out=$(cd "$t/w" && BOOKLIFT_FREEDOS_IMAGE="$clone/../shared/freedos/FDBOOT.IMG" "$clone/tests/hosts/freedos-run" "$clone/build/dos/BOOKLIFT.COM" PHONE.FON | tr -d '\r'); r=$?
[ $r = 0 ] && [ "$(sha256sum < "$t/w/PHONE.FON" | cut -c1-64)" = "$expected" ] && row "FreeDOS under QEMU: BOOKLIFT PHONE.FON" ok || row "FreeDOS" "FAILED $r"
echo "README commands: $ok of $n as written"
exit $((n - ok))

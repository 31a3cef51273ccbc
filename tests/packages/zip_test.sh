#!/usr/bin/env bash
# The zip of the Windows or the DOS build, as its user unpacks it:
#
#   zip_test.sh ZIP PROGRAM LICENCE VERSION SAMPLE HOST-BOOKLIFT EMULATOR...
#
# It holds the program PROGRAM, README.TXT and the licence LICENCE, and
# nothing else, each with a release's mode; the texts in CR LF, the licence
# the MIT licence; a Windows program carries VERSION in its properties; and
# the program, run through EMULATOR (Wine, DOSBox) on the sample, gives the
# same lines and bytes as the host's build.
set -euo pipefail
zip=$1 program=$2 licence=$3 version=$4 sample=$5 host=$6
shift 6
. "$(dirname "$0")/checks.sh" package-zip
package_made "$zip"

listing=$(zip_listing "$zip")
echo "$listing"
fixed_modes "$listing"
[ "$(unzip -Z1 "$zip" | sort)" = "$(printf '%s\n' "$program" README.TXT "$licence" | sort)" ] ||
    fail "it holds other members than $program, README.TXT and $licence"
unzip -q "$zip" -d "$scratch/package"
crlf "$scratch/package/README.TXT" "$scratch/package/$licence"
grep -q 'MIT License' "$scratch/package/$licence" || fail "$licence is not the licence"
# The version that Windows shows in the program's properties is the project's.
if [[ $program == *.exe ]]; then
    grep -qx "$version" <<< "$(strings -el "$scratch/package/$program")" || fail "$program's properties do not say $version"
fi

same_upgrade "$sample" "$host" "$@" "$scratch/package/$program"
echo "zip ok: $(basename "$zip"), its program upgrades the sample as the host's build does"

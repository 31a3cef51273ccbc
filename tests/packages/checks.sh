# shellcheck shell=bash
# What the packages' checks share, sourced by each as
#   . "$(dirname "$0")/checks.sh" NAME
# $scratch, a directory of the check's own that is removed however the check
# ends (the test hosts' own, tests/hosts/scratch.sh), and the checks below.
# The checks run under pipefail, where a command piped into grep -q can fail
# when grep stops reading at its match: they give grep a here-string.
. "$(dirname "${BASH_SOURCE[0]}")/../hosts/scratch.sh" "$1"
check_name=$1

# Ends the check with its name and why it failed.
fail() {
    echo "$check_name: $*" >&2
    exit 1
}

# Fails unless the package PATH is there, made by the preset's package step.
package_made() {
    [ -f "$1" ] || fail "no $1: the package* workflow presets make it before they test it"
}

# Fails unless every line of each text FILE ends in CR LF, as DOS and
# Notepad read it.
crlf() {
    local text
    for text; do
        [ "$(grep -cv $'\r$' "$text")" -eq 0 ] || fail "$(basename "$text") has a line without CR LF"
    done
}

# Fails unless each member of a package's LISTING (a line a member, its mode
# as ls prints it first: dpkg-deb -c, tar -tv, zipinfo) has a mode that no
# umask or checkout chose: folders 0755, files 0644, programs 0755; and, in
# a listing that names owners, root's.
fixed_modes() {
    local odd
    odd=$(awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x)$/ || ($2 ~ /\// && $2 != "root/root")' <<< "$1")
    [ -z "$odd" ] || fail "members of other modes or owners than a release's:"$'\n'"$odd"
}

# The members of the zip ZIP, as zipinfo lists them without its head and tail.
zip_listing() {
    zipinfo "$1" | sed '1,2d;$d'
}

# Fails unless the packaged program, run as COMMAND... (an emulator and the
# program) on a copy of the phonebook SAMPLE, prints the lines and writes the
# bytes that HOST, the host's build, does, and those are the sample's four
# entries in the new layout's size.
same_upgrade() {
    local sample=$1 host=$2
    shift 2
    mkdir "$scratch/packaged" "$scratch/host"
    cp "$sample" "$scratch/packaged/PHONE.FON"
    cp "$sample" "$scratch/host/PHONE.FON"
    (cd "$scratch/packaged" && "$@" PHONE.FON > "$scratch/packaged.out") || fail "the packaged program failed on the sample"
    (cd "$scratch/host" && "$host" PHONE.FON > "$scratch/host.out") || fail "the host's build $host failed on the sample"
    cmp -s "$scratch/packaged.out" "$scratch/host.out" || fail "the packaged program printed other lines than $host"
    cmp -s "$scratch/packaged/PHONE.FON" "$scratch/host/PHONE.FON" || fail "the packaged program wrote other bytes than $host"
    grep -q 'Zurich Node' "$scratch/packaged.out" || fail "the packaged program did not print the sample's entries"
    [ "$(stat -c %s "$scratch/packaged/PHONE.FON")" -eq $((101 + 4 * 247)) ] ||
        fail "the packaged program's phonebook is not four entries of the new layout"
}

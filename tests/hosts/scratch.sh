# What the runners of the test hosts share, sourced by each as
#   . "$here/scratch.sh" NAME
# A scratch directory of its own, $scratch, and, however the runner ends,
# the emulator it started (its pid in $child_pid, cleared once waited for)
# killed and the directory removed. A signal (HUP, INT, TERM, ALRM) ends the
# runner with 125, the status of "could not run the program": the tests
# take it for a failure of the host, never for the program's own status.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 125
child_pid=
end_host() {
    [ -n "$child_pid" ] && kill -KILL "$child_pid" 2> /dev/null
    rm -rf "$scratch"
}
trap end_host EXIT
for signal in HUP INT TERM ALRM; do trap "exit 125" "$signal"; done

# Fails the runner loudly, with 125, unless the program PATH exists under a
# name that DOS can start: 8.3, a .COM, .EXE or .BAT. DOS would otherwise
# say "Bad command or file name" into the output, leave the errorlevel at 0,
# and a test would pass on a run that never happened.
require_dos_program() {
    local name
    name=$(basename "$1")
    if [ ! -f "$1" ]; then
        echo "$(basename "$0"): no program $1" >&2
        exit 125
    fi
    if ! [[ $name =~ ^[A-Za-z0-9_~!#\$%\&\'()@^{}-]{1,8}\.([Cc][Oo][Mm]|[Ee][Xx][Ee]|[Bb][Aa][Tt])$ ]]; then
        echo "$(basename "$0"): $name is no name that DOS can start (8.3, .COM, .EXE or .BAT)" >&2
        exit 125
    fi
}

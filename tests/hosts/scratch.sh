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

# Fails the runner loudly, with 125, unless the words ARGUMENTS reach the
# program as they are: a batch line splits a word at blanks, expands %,
# redirects at < and >, pipes at |, and DOS passes a command tail of at most
# 126 characters.
require_dos_arguments() {
    local word tail=
    for word in "$@"; do
        if [[ $word =~ [[:space:][:cntrl:]%\<\>\|] ]]; then
            echo "$(basename "$0"): the argument '$word' holds what a DOS batch line changes (a blank, %, <, >, |)" >&2
            exit 125
        fi
        tail+=" $word"
    done
    if ((${#tail} > 126)); then
        echo "$(basename "$0"): a command tail of ${#tail} characters; DOS passes at most 126" >&2
        exit 125
    fi
}

# Writes RUN.COM into FILE: the launcher through which a runner starts a
# DOS program, so that the status it reports is the program's own. A shell
# that cannot start a command (not found, too large for memory, no program)
# says so on the screen and leaves the errorlevel as it was, 0: a test
# would pass on a run that never happened. RUN.COM starts the DOS path
# CHILD (int 21h 4B00h) with its own command tail and FCBs, as the shell
# would have, and then writes the file STATUS (a DOS path of at most 15
# characters): one byte, the program's exit code (int 21h 4Dh), once it
# has ended; or two, DOS's error and FFh, if DOS could not start it.
# By hand: mov sp,0400h / mov ah,4Ah / mov bx,0040h / int 21h (keep 1 KiB,
# its stack at the top, and give the rest to the program) / mov [0164h],cs
# / mov [0168h],cs / mov [016Ch],cs (the segments of the tail and FCBs) /
# mov bx,0160h (the parameter block) / mov dx,0180h (CHILD) / mov ax,4B00h
# / int 21h / mov bx,cs / mov ds,bx / mov es,bx / cli / mov ss,bx / mov
# sp,0400h / sti (DOS 2 keeps no register) / jc failed / mov ah,4Dh / int
# 21h / mov cx,1 / jmp save / failed: mov ah,0FFh / mov cx,2 / save: mov
# [016Eh],ax / push cx / mov ah,3Ch / xor cx,cx / mov dx,0170h (STATUS) /
# int 21h / pop cx / jc end / mov bx,ax / mov ah,40h / mov dx,016Eh / int
# 21h / mov ah,3Eh / int 21h / end: mov ax,4C00h / int 21h; then the
# parameter block (0: a copy of RUN.COM's environment; the tail at 80h, the
# FCBs at 5Ch and 6Ch), the status word, STATUS at 0170h and CHILD at 0180h.
# To read it back: objdump -D -b binary -m i8086 --adjust-vma=0x100 RUN.COM.
write_launcher() { # FILE STATUS CHILD
    {
        printf '\xBC\x00\x04\xB4\x4A\xBB\x40\x00\xCD\x21\x8C\x0E\x64\x01\x8C\x0E\x68\x01\x8C\x0E\x6C\x01\xBB\x60'
        printf '\x01\xBA\x80\x01\xB8\x00\x4B\xCD\x21\x8C\xCB\x8E\xDB\x8E\xC3\xFA\x8E\xD3\xBC\x00\x04\xFB\x72\x09'
        printf '\xB4\x4D\xCD\x21\xB9\x01\x00\xEB\x05\xB4\xFF\xB9\x02\x00\xA3\x6E\x01\x51\xB4\x3C\x31\xC9\xBA\x70'
        printf '\x01\xCD\x21\x59\x72\x0D\x89\xC3\xB4\x40\xBA\x6E\x01\xCD\x21\xB4\x3E\xCD\x21\xB8\x00\x4C\xCD\x21'
        printf '\x00\x00\x80\x00\x00\x00\x5C\x00\x00\x00\x6C\x00\x00\x00\x00\x00'
        printf '%s' "$2"
        head -c $((16 - ${#2})) /dev/zero
        printf '%s\0' "$3"
    } > "$1"
}

# Prints the program's exit status from the file STATUS that RUN.COM wrote;
# where the program did not run, says why and fails with 125, with which the
# runner then ends (status=$(launched_status FILE) || exit 125).
launched_status() { # STATUS
    local bytes
    bytes=$(od -An -v -tu1 "$1" 2> /dev/null | tr -s ' \n' '  ')
    read -r -a bytes <<< "$bytes"
    case ${#bytes[@]} in
    1) echo "${bytes[0]}" ;;
    2)
        echo "$(basename "$0"): DOS could not start the program: error ${bytes[0]}" >&2
        exit 125
        ;;
    *)
        echo "$(basename "$0"): the program did not run to its end (no status)" >&2
        exit 125
        ;;
    esac
}

#!/usr/bin/env bash
# Calls the bash completion of ksf2tiff as bash would, with the words of a
# command line split as bash splits them (at '=' too, unless said
# otherwise), and checks the replies; then checks that every long option
# `ksf2tiff -h` prints is offered, with '=' where it needs a value.
#
#   check-completion.sh COMPLETION-FILE KSF2TIFF
set -uo pipefail

completion=$1
converter=$2
# shellcheck source=../ksf2tiff.bash-completion
source "$completion" || exit 1

failures=0
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/data 1" "$work/data2" "$work/other"
: >"$work/datafile"

# replies WORD... : the sorted replies for the command line WORD..., the
# cursor at the end of the last word, or of word $cword when set.
replies() {
    COMP_WORDS=("$@")
    COMP_CWORD=${cword:-$(($# - 1))}
    COMPREPLY=()
    _ksf2tiff ksf2tiff "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect NAME EXPECTED WORD... : EXPECTED holds the replies one a line.
expect() {
    local name=$1 expected=$2
    shift 2
    local got
    got=$(replies "$@")
    expected=$(printf '%s' "$expected" | sort)
    if [ "$got" != "$expected" ]; then
        printf '%s: for %s\n  expected: %s\n  got:      %s\n' "$name" "$*" \
            "$(echo $expected)" "$(echo $got)" >&2
        failures=$((failures + 1))
    fi
}

nl=$'\n'
booleans="yes${nl}no${nl}true${nl}false${nl}on${nl}off${nl}1${nl}0"
expect "option name with its '='" "--mode=" ksf2tiff --mo
expect "options sharing a beginning" "--tiff-compression=${nl}--tiff-compression-level=${nl}--tiff-metadata=${nl}--tiff-mode=${nl}--tiff-opt-full" \
    ksf2tiff --tiff
expect "every mode" "single${nl}stack${nl}big-stack${nl}none" ksf2tiff --mode =
expect "mode begun" "big-stack" ksf2tiff --mode = b
expect "short name" "single${nl}stack" ksf2tiff -m = s
expect "mode after other options" "none" ksf2tiff --dir = x --tiff-mode = n
expect "boolean" "$booleans" ksf2tiff --csv-particles =
expect "boolean begun" "off${nl}on" ksf2tiff --skip-existing = o
expect "codec" "none${nl}deflate${nl}zstd${nl}lzw" ksf2tiff --tiff-compression =
expect "codec begun" "zstd" ksf2tiff --tiff-compression = z
expect "metadata kinds" "none${nl}imagej${nl}ome" ksf2tiff --tiff-metadata =
expect "zstd levels" "2${nl}20${nl}21${nl}22" ksf2tiff --tiff-compression = zstd --tiff-compression-level = 2
expect "deflate levels" "$(seq 0 12)" ksf2tiff --tiff-compression = deflate --tiff-compression-level =
cword=3 expect "levels of the codec given after" "1${nl}10${nl}11${nl}12" \
    ksf2tiff --tiff-compression-level = 1 --tiff-compression = deflate
expect "no level without a codec" "" ksf2tiff --tiff-compression-level =
expect "no level for lzw" "" ksf2tiff --tiff-compression = lzw --tiff-compression-level =
expect "folders only" "$work/data 1${nl}$work/data2" ksf2tiff --dir = "$work/data"
expect "folders, other name" "$work/data 1${nl}$work/data2" ksf2tiff --folder = "$work/dat"
expect "unknown option has no values" "" ksf2tiff --bogus = x
expect "report formats" "text${nl}json" ksf2tiff --info =
expect "frame table is a boolean" "$booleans" ksf2tiff --csv-frames =
# COMP_WORDBREAKS without '=': the option and its value arrive as one word.
expect "unsplit value" "--mode=stack" ksf2tiff --mode=st
expect "unsplit levels" "--tiff-compression-level=1${nl}--tiff-compression-level=10${nl}--tiff-compression-level=11${nl}--tiff-compression-level=12" \
    ksf2tiff --tiff-compression=deflate --tiff-compression-level=1
expect "unsplit boolean" "--tiff-opt-full=no" ksf2tiff --tiff-opt-full=n

# Every long option of the usage text, '=' after those that take a value.
offered=$(replies ksf2tiff --)
usage=$("$converter" -h) || {
    echo "$converter -h failed" >&2
    exit 1
}
count=0
while IFS= read -r line; do
    usage_entry=${line#  }
    value=
    [[ $usage_entry == *=\<* ]] && value==
    usage_entry=${usage_entry%%<*}
    usage_entry=${usage_entry%%=*}
    IFS='|' read -ra names <<<"$usage_entry"
    for name in "${names[@]}"; do
        [[ $name == --* ]] || continue
        count=$((count + 1))
        if ! grep -qxF -- "$name$value" <<<"$offered"; then
            echo "'$name$value' of the usage text is not offered; offered: $(echo $offered)" >&2
            failures=$((failures + 1))
        fi
    done
done < <(grep -E '^  -' <<<"$usage")
if [ "$count" -lt 8 ]; then
    echo "only $count long options found in the usage text" >&2
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures completion checks failed" >&2
    exit 1
fi
echo "completion: every case and all $count long options of the usage text"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14, ASan and UBSan in build-fuzz/
# and runs one of them on its kept corpus.
#   fuzz/run.sh <target> [seconds] [libFuzzer options...]
#   targets: ksf_reader, md_decode, ksf_convert, check_outputs; seconds: 600 by default
# New inputs go to build-fuzz/fuzz-corpus/<target> (the kept corpus in
# fuzz/corpus stays as it is), a crash to build-fuzz/fuzz-artifacts/<target>/,
# and libFuzzer's output (one job, one worker, at low priority, so that the
# machine stays usable beside it) to build-fuzz/fuzz-logs/<target>/fuzz-0.log.
set -euo pipefail
KSF_ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$KSF_ROOT/scripts/setup.sh"

target=${1:?usage: fuzz/run.sh <ksf_reader|md_decode|ksf_convert|check_outputs> [seconds] [libFuzzer options...]}
seconds=${2:-600}
shift $(( $# < 2 ? $# : 2 ))
case "$target" in
    ksf_reader|md_decode|ksf_convert|check_outputs) ;;
    *) echo "unknown fuzz target '$target'" >&2; exit 2 ;;
esac

ksf_install_missing clang-14 libclang-rt-14-dev

build="${KSF_FUZZ_BUILD:-$KSF_ROOT/build-fuzz}"
ksf_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKSF_FUZZ=ON -DKSF_BUILD_TESTS=OFF -DKSF_BUILD_BENCH=OFF

work="$build/fuzz-corpus/$target"
artifacts="$build/fuzz-artifacts/$target"
logs="$build/fuzz-logs/$target"
mkdir -p "$work" "$artifacts" "$logs"
# A conversion reads the same files as the reader, plus its run options.
dict="$build/fuzz-$target.dict"
if [ "$target" = ksf_convert ]; then
    cat "$KSF_ROOT/fuzz/ksf_reader.dict" "$KSF_ROOT/fuzz/ksf_convert.dict" >"$dict"
else
    cp "$KSF_ROOT/fuzz/$target.dict" "$dict"
fi
cd "$logs"
echo "fuzzing $target for $seconds s; output in $logs/fuzz-0.log"
# The targets refuse inputs whose header asks for more than their own limits,
# so an allocation above -malloc_limit_mb is a finding.
set -x
exec nice -n 10 "$build/bin/fuzz_$target" "$work" "$KSF_ROOT/fuzz/corpus/$target" \
    -dict="$dict" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=512 -jobs=1 -workers=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@"

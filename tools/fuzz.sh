#!/usr/bin/env bash
# The fuzz targets (tests/fuzz/), built with clang, libFuzzer and AddressSanitizer +
# UndefinedBehaviorSanitizer in build-asan/ (the same build that tools/test.sh uses).
#   tools/fuzz.sh              every target for its bounded count of inputs, as CI runs them
#   tools/fuzz.sh long [HOURS] every target at once, for HOURS (default 4) and at least
#                              10^6 state blocks and 10^5 audio files; findings and the grown
#                              corpora stay in build-asan/fuzz/
#   tools/fuzz.sh run TARGET [libFuzzer arguments...]
# A finding is written as build-asan/fuzz/<target>-crash-* (or -timeout-, -oom-); run the target
# on that file with MIRELANE_FUZZ_DEBUG=1 to see the recipe it decodes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build-asan"
export CCACHE_DIR="${CCACHE_DIR:-${MIRELANE_CACHE:-$HOME/.cache/mirelane}/ccache}"
export CCACHE_BASEDIR="$root"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs="${JOBS:-$(nproc)}"
targets=(set_state_information_fuzz import_audio_file_fuzz restore_job_fuzz mic_model_fuzz take_renders_fuzz
         finish_chain_fuzz)

build() {
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRELANE_SANITIZE=address,undefined \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIRELANE_FUZZ=ON >/dev/null
    cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

# run TARGET ARGS...: the target over its corpus and seeds (which it writes itself).
run() {
    local target="$1"; shift
    local corpus="$dir/fuzz/$target"
    mkdir -p "$corpus/work" "$corpus/seeds"
    # libFuzzer loads the C++ library ahead of the shared sanitizer runtime, which must come first.
    LD_PRELOAD="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)" \
    MIRELANE_FUZZ_SEEDS="$corpus/seeds" "$dir/bin/$target" -max_len=65536 -timeout=120 -rss_limit_mb=4096 \
        -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$dir/fuzz/$target-" "$@" \
        "$corpus/work" "$corpus/seeds"
}

mode="${1:-ci}"
case "$mode" in
    ci)
        build
        ctest --test-dir "$dir" -L fuzz -j "$jobs" --output-on-failure
        ;;
    long)
        hours="${2:-4}"
        seconds=$(( ${hours%.*} * 3600 ))
        build
        status=0
        pids=()
        for target in "${targets[@]}"; do
            case "$target" in
                set_state_information_fuzz) limit=(-runs=2000000) ;;
                import_audio_file_fuzz) limit=(-runs=200000) ;;
                *) limit=(-max_total_time="$seconds") ;;
            esac
            run "$target" "${limit[@]}" >"$dir/fuzz/$target.log" 2>&1 &
            pids+=($!)
        done
        for i in "${!pids[@]}"; do
            if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
            echo "${targets[$i]}: $result, $(grep -E 'stat::number_of_executed_units' "$dir/fuzz/${targets[$i]}.log" | tail -n 1)"
        done
        exit $status
        ;;
    run)
        shift
        build
        run "$@"
        ;;
    *)
        echo "usage: tools/fuzz.sh [ci | long [HOURS] | run TARGET [ARGS...]]" >&2
        exit 2
        ;;
esac

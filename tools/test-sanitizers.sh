#!/usr/bin/env bash
# Builds the project under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (build-asan/ and build-tsan/ beside build/) and runs the test suite in each.
# The AddressSanitizer build is made with clang and also carries the fuzz targets, whose
# bounded runs are part of its suite.
#   tools/test-sanitizers.sh [asan|tsan]...   (both when none is named)
# Extra ctest arguments can be given in CTEST_ARGS (for example "-R processor").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_DIR="${CCACHE_DIR:-${MIRELANE_CACHE:-$HOME/.cache/mirelane}/ccache}"
export CCACHE_BASEDIR="$root"
jobs="${JOBS:-$(nproc)}"
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(asan tsan)

# Leaks at exit are JUCE's singletons, not faults of the suite; reports from code the project
# does not own are suppressed in tools/tsan-suppressions.txt.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan-suppressions.txt}"

status=0
for kind in "${kinds[@]}"; do
    compilers=()
    skip=()
    case "$kind" in
        # The two real-window screenshots compared pixel for pixel with their references depend on
        # how far the editor's animations got, which the sanitizers' slowdown shifts (a few pixels
        # under ThreadSanitizer, now and then one under a loaded AddressSanitizer run); they are
        # pixel tests, not memory or thread tests, and run in the normal build.
        asan) sanitize="address,undefined"; compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIRELANE_FUZZ=ON)
              skip=(-E '^(standalone_smoke|Vst3Host\.OpensPaintsClosesAndReopensItsEditorUnderAVirtualDisplay)$') ;;
        tsan) sanitize="thread"
              skip=(-E '^(standalone_smoke|Vst3Host\.OpensPaintsClosesAndReopensItsEditorUnderAVirtualDisplay)$') ;;
        *) echo "unknown sanitizer build: $kind (asan or tsan)" >&2; exit 2 ;;
    esac
    dir="$root/build-$kind"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRELANE_SANITIZE="$sanitize" \
        "${compilers[@]}" ${MIRELANE_CMAKE_ARGS:-}
    cmake --build "$dir" -j "$jobs"
    # shellcheck disable=SC2086
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 1800 "${skip[@]}" ${CTEST_ARGS:-} || status=1
done
exit $status

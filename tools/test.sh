#!/usr/bin/env bash
# The whole check, as CI runs it: installs what is needed, builds everything and runs every
# test (build/), then the suite again under AddressSanitizer + UndefinedBehaviorSanitizer with
# the fuzz targets' bounded runs (build-asan/, clang) and under ThreadSanitizer (build-tsan/).
# The last line is the summary over all three suites. MIRELANE_QUICK=1 runs only the first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
logs="$root/build/ci-logs"

bash "$root/tools/build.sh"
mkdir -p "$logs"

status=0
suites=()
run_suite() {
    local name="$1"; shift
    local log="$logs/$name.log"
    echo "== $name"
    set +e
    "$@" 2>&1 | tee "$log"
    local rc="${PIPESTATUS[0]}"
    set -e
    [ "$rc" -eq 0 ] || status=1
    suites+=("$name")
}

run_suite normal ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 900
if [ -z "${MIRELANE_QUICK:-}" ]; then
    run_suite asan bash "$root/tools/test-sanitizers.sh" asan
    run_suite tsan bash "$root/tools/test-sanitizers.sh" tsan
fi

# One ctest summary line over every suite.
passed=0; failed=0
for name in "${suites[@]}"; do
    line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$name.log" | tail -n 1 || true)"
    echo "$name: ${line:-no summary (the build failed)}"
    if [ -z "$line" ]; then status=1; continue; fi
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
    bad="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
    failed=$((failed + bad)); passed=$((passed + total - bad))
done
total=$((passed + failed))
percent=$(( total > 0 ? 100 * passed / total : 0 ))
echo "$percent% tests passed, $failed tests failed out of $total"
exit $status

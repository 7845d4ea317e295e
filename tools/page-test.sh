#!/usr/bin/env bash
# Runs the page's tests: Vitest (modules and components in happy-dom) and the
# browser journeys (Debian's chromium through playwright-core). Prints
# "N passed, N failed" as its last line and fails when anything failed.
# Expects the page's npm packages installed (the build runs `npm ci`).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ui="$root/ui"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

(cd "$ui" && npm exec --offline -- vitest run --reporter=default --reporter=json --outputFile="$work/vitest.json")
unit_status=$?
if [[ -s "$work/vitest.json" ]]; then
  read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests,r.numFailedTests+(r.numFailedTests?0:r.numFailedTestSuites))' "$work/vitest.json")
  passed=$((passed + p)); failed=$((failed + f))
fi
((unit_status == 0)) || ((failed > 0)) || failed=$((failed + 1))

# The type check counts as one test: Vite's build strips types unchecked.
if (cd "$ui" && npm exec --offline -- svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human); then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

# The web-host journeys also run against the program's own web server when
# the Release build's harness is there to start it.
harness="$root/build/release/tools/dev/vellamor-dev"
if [[ -z "${VELLAMOR_DEV:-}" && -x "$harness" ]]; then
  export VELLAMOR_DEV="$harness"
fi

shopt -s nullglob
journeys=("$ui"/tests/browser/*.journey.mjs)
if ((${#journeys[@]})); then
  (cd "$ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 node --test --test-concurrency=2 \
      --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$work/journeys.tap" "${journeys[@]}")
  journey_status=$?
  p=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$work/journeys.tap" | tail -1)
  f=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$work/journeys.tap" | tail -1)
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
  ((journey_status == 0)) || ((${f:-0} > 0)) || failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
((failed == 0))

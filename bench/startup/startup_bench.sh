#!/usr/bin/env bash
# Start-up time and idle memory of the release binary, headless, in the built-in default
# world: N starts, each timed from process start to the "desktop_shell_setup
# phase=completed" line, then the resident set (VmRSS) after a few idle seconds. Writes the
# figures into docs/performance.md, section "Start-up and idle memory". A measurement, not
# a test: run it by hand on a quiet machine.
#
#   bench/startup/startup_bench.sh [runs]     (default 20; QUELTO_IDLE_SECONDS, default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${1:-20}
idle_seconds=${QUELTO_IDLE_SECONDS:-3}
doc=docs/performance.md
section="## Start-up and idle memory"

cmake --preset release >/dev/null
cmake --build --preset release --target quelto >/dev/null
bin=build/release/app/quelto
# The release preset builds no tests; the small tool that sets a named event comes from the
# debug build (it only asks the run to leave).
cmake --preset debug >/dev/null
cmake --build --preset debug --target quelto_blackbox_set_event >/dev/null
set_event=build/debug/tests/quelto_blackbox_set_event

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One headless start in a session of its own; prints "<start-up ms> <idle rss kB>".
one_run() {
  local dir pid start_ns line ts line_ns rss i
  dir=$(mktemp -d "$work/run-XXXXXX")
  mkdir -m 700 "$dir/roaming" "$dir/local" "$dir/run" "$dir/tmp"
  local -a env=(
    APPDATA="$dir/roaming" LOCALAPPDATA="$dir/local" XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp"
    QUELTO_GATT_LOG="$dir/quelto.log" QUELTO_SHELL_PORT=0 QUELTO_SHELL_BROWSER=none
  )
  start_ns=$(date +%s%N)
  env -u QUELTO_SIM_SCENARIO -u QUELTO_SIM_CONTROL "${env[@]}" "$bin" </dev/null >/dev/null 2>"$dir/stderr" &
  pid=$!
  line=""
  for ((i = 0; i < 6000; i++)); do
    line=$(grep -m1 " pid=$pid .* app_lifecycle event=desktop_shell_setup phase=completed " "$dir/quelto.log" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  if [ -z "$line" ]; then
    echo "startup_bench: the run did not complete setup; its standard error:" >&2
    cat "$dir/stderr" >&2
    kill -9 "$pid" 2>/dev/null || true
    exit 1
  fi
  # The line's own time stamp (milliseconds, UTC), so the polling adds nothing.
  ts=${line%% *}
  line_ns=$(date -d "$ts" +%s%N)
  sleep "$idle_seconds"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  # Leave as an installer asks it to; a run that does not leave is killed.
  env "${env[@]}" "$set_event" 'Local\Quelto-GracefulExit' || true
  for ((i = 0; i < 3000; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(((line_ns - start_ns) / 1000000)) $rss"
}

# Nearest-rank percentile of the numbers on standard input.
percentile() {
  sort -n | awk -v p="$1" '{v[NR] = $1} END {r = int((p * NR + 99) / 100); if (r < 1) r = 1; print v[r]}'
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "startup_bench: warm-up run"
one_run >/dev/null
: >"$work/results"
for ((n = 1; n <= runs; n++)); do
  result=$(one_run)
  echo "startup_bench: run $n/$runs: start-up ${result% *} ms, idle RSS ${result#* } kB"
  echo "$result" >>"$work/results"
done

ms_median=$(cut -d' ' -f1 "$work/results" | percentile 50)
ms_p90=$(cut -d' ' -f1 "$work/results" | percentile 90)
kb_median=$(cut -d' ' -f2 "$work/results" | percentile 50)
kb_p90=$(cut -d' ' -f2 "$work/results" | percentile 90)
mib() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb / 1024}'; }
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
load_after=$(cut -d' ' -f1 /proc/loadavg)

{
  echo "$section"
  echo
  echo "Measured with \`bench/startup/startup_bench.sh $runs\` on $(date -u +%Y-%m-%d): release build,"
  echo "headless (\`QUELTO_SHELL_BROWSER=none\`), the built-in default world, $runs starts after one"
  echo "warm-up start, each in a fresh session; ${cpu:-unknown CPU}, $(nproc) cores, load average"
  echo "${load_before} before and ${load_after} after the runs (the start-up figure follows the load)."
  echo "Start-up runs from process start to the \"desktop_shell_setup phase=completed\" line (its time"
  echo "stamp); idle memory is VmRSS ${idle_seconds} s after that line."
  echo
  echo "| figure | median | p90 | aim |"
  echo "|---|---|---|---|"
  echo "| start-up | ${ms_median} ms | ${ms_p90} ms | under 80 ms |"
  echo "| idle resident memory | $(mib "$kb_median") MiB | $(mib "$kb_p90") MiB | under 20 MiB |"
} >"$work/section"

mkdir -p docs
[ -f "$doc" ] || printf '# Performance\n\n' >"$doc"
# Replace the section (up to the next "## " heading) or append it; the rest stays as it is.
awk -v head="$section" -v file="$work/section" '
  function emit() { while ((getline l < file) > 0) print l; close(file) }
  $0 == head { emit(); skipping = 1; done = 1; next }
  skipping && /^## / { skipping = 0; print "" }
  !skipping { print }
  END { if (!done) { print ""; emit() } }
' "$doc" >"$work/doc"
cp "$work/doc" "$doc"
echo "startup_bench: start-up median ${ms_median} ms, p90 ${ms_p90} ms; idle RSS median $(mib "$kb_median") MiB, p90 $(mib "$kb_p90") MiB -> $doc"

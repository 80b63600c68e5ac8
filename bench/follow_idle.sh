#!/bin/sh
# CPU time that metrics-tee -F takes at rest: it follows a file nothing is
# written to, with --state and --listen, for SECONDS (default 60), and the
# CPU time of all its threads over that time is read from
# /proc/PID/task/*/schedstat. With "poll", inotify is left unused
# (METRICS_TEE_FOLLOW_POLL=1), as where a system has none.
# usage: bench/follow_idle.sh METRICS_TEE [inotify|poll] [SECONDS]
set -eu
tool=$1
mode=${2:-inotify}
seconds=${3:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "[metric:counter] started 1" >"$work/app.log"
if [ "$mode" = poll ]; then
  export METRICS_TEE_FOLLOW_POLL=1
fi
"$tool" -F -q --state "$work/state.json" --listen 127.0.0.1:0 \
  "$work/app.log" 2>/dev/null &
pid=$!
cpu_ns() { cat /proc/"$pid"/task/*/schedstat | awk '{ ns += $1 } END { print ns }'; }
sleep 2
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
kill "$pid"
wait "$pid" || true
awk -v ns=$((after - before)) -v s="$seconds" -v mode="$mode" 'BEGIN {
  printf "%s: %.1f ms of CPU in %d s, %.3f %% of a core\n", mode, ns / 1e6, s,
    100 * ns / (s * 1e9) }'

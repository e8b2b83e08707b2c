#!/usr/bin/env bash
# Runs a command beside a private Web Push service on loopback (npm web-push-testing,
# through tests/companion/push-service.mjs): it checks each message's VAPID signature
# and decrypts it, so a test reads back what a phone would have shown.
#
#   with-push-service.sh <command> [args...]
#
# The command sees VANTREL_TEST_PUSH_URL (http://localhost:PORT) and
# VANTREL_TEST_PUSH_PID; the service is stopped when the command ends, and the
# command's exit status is returned.
set -euo pipefail

companion="$(cd "$(dirname "${BASH_SOURCE[0]}")/../companion" && pwd)"
if [ ! -d "$companion/node_modules/web-push-testing" ]; then
  echo "with-push-service.sh: web-push-testing is not installed in $companion/node_modules;" \
    "run scripts/setup (it runs 'npm ci' there)" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  echo "usage: with-push-service.sh <command> [args...]" >&2
  exit 64
fi

workdir="$(mktemp -d)"
service_pid=""
stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

(cd "$companion" && exec node push-service.mjs --port 0) </dev/null >"$workdir/service.log" 2>&1 &
service_pid=$!

url=""
for _ in $(seq 300); do
  url="$(sed -n 's/^listening \(http:\/\/localhost:[0-9]*\)$/\1/p' "$workdir/service.log")"
  [ -n "$url" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "with-push-service.sh: the push service did not start:" >&2
  cat "$workdir/service.log" >&2
  exit 1
fi

export VANTREL_TEST_PUSH_URL="$url"
export VANTREL_TEST_PUSH_PID="$service_pid"

set +e
"$@"
status=$?
set -e
exit "$status"

#!/usr/bin/env bash
# Runs a command beside a private Firebase-compatible Realtime Database on loopback.
#
#   with-firebase-server.sh <command> [args...]
#
# The server enforces the shipped rules (companion/database.rules.json) on REST and on
# the websocket alike. VANTREL_TEST_DATABASE_RULES chooses others: "open" (everything
# allowed, for tests of the client's protocol rather than of the mirror),
# "loopback-push" (the shipped rules, with push endpoints on this machine allowed for
# the stand-in push service) or a file.
#
# The command sees:
#   VANTREL_TEST_DATABASE_URL   http://127.0.0.1:PORT, REST and the SDK's websocket alike
#   VANTREL_TEST_FIREBASE_PID   the server's pid: SIGSTOP/SIGCONT stall and resume it,
#                               SIGUSR1 closes its port (keeping the data), SIGUSR2 reopens it
#   VANTREL_TEST_COMPANION_DIR  tests/companion (read-node.mjs, tls-proxy.mjs, connect-proxy.mjs)
#   VANTREL_TEST_NODE_MODULES   its node_modules
# The server is stopped when the command ends; the command's exit status is returned.
set -euo pipefail

companion="$(cd "$(dirname "${BASH_SOURCE[0]}")/../companion" && pwd)"
if [ ! -d "$companion/node_modules/firebase-server" ] || [ ! -d "$companion/node_modules/firebase" ]; then
  echo "with-firebase-server.sh: the test database tools are not installed in $companion/node_modules;" \
    "run scripts/setup (it runs 'npm ci' there)" >&2
  exit 1
fi
if ! command -v node >/dev/null; then
  echo "with-firebase-server.sh: node is missing; run scripts/setup" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  echo "usage: with-firebase-server.sh <command> [args...]" >&2
  exit 64
fi

workdir="$(mktemp -d)"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    # A stalled server only acts on the termination once continued.
    kill -TERM "$server_pid" 2>/dev/null || true
    kill -CONT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

shipped_rules="$(cd "$companion/../.." && pwd)/companion/database.rules.json"
rules_option=(--rules "$shipped_rules")
case "${VANTREL_TEST_DATABASE_RULES:-}" in
  "") ;;
  open) rules_option=() ;;
  loopback-push)
    # The shipped rules, except that a push endpoint may also be plain http to this
    # machine, where the test's stand-in push service runs (the shipped rules refuse it).
    node -e '
      const fs = require("fs");
      const rules = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
      const endpoint = rules.rules.users.$code.push.$id.endpoint;
      endpoint[".validate"] += String.raw` || newData.isString() && newData.val().length <= 1000 && newData.val().matches(/^http:\/\/(localhost|127\.0\.0\.1|\[::1\]):[0-9]+\//)`;
      fs.writeFileSync(process.argv[2], JSON.stringify(rules));
    ' "$shipped_rules" "$workdir/rules.json"
    rules_option=(--rules "$workdir/rules.json") ;;
  *) rules_option=(--rules "$VANTREL_TEST_DATABASE_RULES") ;;
esac

# Port 0: the kernel picks a free loopback port and the server reports it.
node "$companion/database-server.mjs" --address 127.0.0.1 --port 0 "${rules_option[@]}" \
  </dev/null >"$workdir/server.log" 2>&1 &
server_pid=$!

url=""
for _ in $(seq 300); do
  url="$(sed -n 's/^listening \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$workdir/server.log")"
  [ -n "$url" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "with-firebase-server.sh: the database server did not start:" >&2
  cat "$workdir/server.log" >&2
  exit 1
fi

# It answers REST reads before the command starts (the shipped rules refuse this one: 401).
answers() {
  local status=""
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET /.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  read -r -t 5 status <&3 || true
  exec 3>&- 3<&-
  [[ "$status" == "HTTP/1."?" 200"* || "$status" == "HTTP/1."?" 401"* ]]
}
answered=""
for _ in $(seq 100); do
  if answers "${url##*:}" 2>/dev/null; then answered=yes; break; fi
  sleep 0.1
done
if [ -z "$answered" ]; then
  echo "with-firebase-server.sh: the database server at $url does not answer" >&2
  exit 1
fi

export VANTREL_TEST_DATABASE_URL="$url"
export VANTREL_TEST_FIREBASE_PID="$server_pid"
export VANTREL_TEST_COMPANION_DIR="$companion"
export VANTREL_TEST_NODE_MODULES="$companion/node_modules"

set +e
"$@"
status=$?
set -e
exit "$status"

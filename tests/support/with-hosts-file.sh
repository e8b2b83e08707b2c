#!/usr/bin/env bash
# Runs a command with host names of its own: `vm` (127.0.0.1) and `vm6` (::1), as an
# attacker's subscription would name this machine, added to a copy of /etc/hosts that
# is bind-mounted over it in a private mount namespace. Needs root (unshare -m); run
# as another user, the command runs with the system's /etc/hosts and
# VANTREL_TEST_HOSTS_FILE unset, and the cases that need the names skip.
#
#   with-hosts-file.sh <command> [args...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: with-hosts-file.sh <command> [args...]" >&2
  exit 64
fi
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  exec "$@"
fi
hosts="$(mktemp)"
trap 'rm -f "$hosts"' EXIT
cat /etc/hosts >"$hosts"
printf '127.0.0.1 vm\n::1 vm6\n' >>"$hosts"
chmod 644 "$hosts"
set +e
VANTREL_TEST_HOSTS_FILE=1 unshare --mount --propagation private \
  sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
status=$?
set -e
exit "$status"

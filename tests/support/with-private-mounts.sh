#!/usr/bin/env bash
# Runs a command in a mount namespace of its own (unshare -m, so it needs root), where
# the test may mount what it needs (a small tmpfs that fills up) without the rest of
# the machine seeing it, and with host names of its own: `vm` (127.0.0.1) and `vm6`
# (::1), as an attacker's subscription would name this machine, added to a copy of
# /etc/hosts bind-mounted over it. The command sees VANTREL_TEST_PRIVATE_MOUNTS=1.
# Run as another user, the command runs as it is, without it, and the cases that need
# it skip.
#
#   with-private-mounts.sh <command> [args...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: with-private-mounts.sh <command> [args...]" >&2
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
VANTREL_TEST_PRIVATE_MOUNTS=1 unshare --mount --propagation private \
  sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
status=$?
set -e
exit "$status"

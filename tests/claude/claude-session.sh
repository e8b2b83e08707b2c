#!/usr/bin/env bash
# Drives real claude CLI sessions in tmux on a private socket, for end-to-end tests and benches.
# Every subcommand is bounded in time and prints a machine-readable result on stdout; errors go
# to stderr as "error <text>" with a non-zero exit status.
#
#   start  --socket S --name N --home H --workdir W --api-url URL
#          [--skip-permissions|--default-permissions] [--config-dir D]
#          [--wrapper tmux|bash|none] [--timeout SECONDS]            -> "pid <claude pid>"
#   prompt --socket S --name N --text T                                -> "sent"
#   screen --socket S --name N                                         -> the pane's text
#   approve --socket S --name N [--timeout SECONDS]                    -> "approved"
#   deny   --socket S --name N [--timeout SECONDS]                     -> "denied" (Escape at the prompt)
#   keys   --socket S --name N --text KEY                              -> "sent" (one tmux key, e.g. Escape)
#   pid    --socket S --name N                                         -> "pid <claude pid>"
#   stop   --socket S [--name N] [--timeout SECONDS]                   -> "stopped [pid...]"
#
# Wrappers: "tmux" runs the CLI as the pane's own process (the tmux server, whose command line
# names claude, is its parent); "bash" puts `bash -c "cd W && claude ..."` between tmux and the
# CLI; "none" starts the tmux server without the CLI on its command line and then respawns the
# pane with the CLI, so no process but the CLI itself names claude.
#
# The CLI binary is the platform package's native binary under node_modules here (override with
# CLAUDE_BIN); it is started through a symlink named `claude` so its argv[0] and comm are "claude".
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Fixed fake key: the API stand-in accepts anything, and its last 20 characters are what the CLI
# records as an approved custom key, so the key-confirmation screen never shows.
FAKE_KEY='sk-ant-api03-vtl-fake-key-000000000000000000000000000000-0123456789abcdefghij'

die() { echo "error $*" >&2; exit 1; }

socket='' name='' home='' workdir='' api_url='' config_dir='' wrapper='tmux' text=''
permissions='skip' timeout=''

cmd=${1:-}
[ -n "$cmd" ] || die "usage: claude-session.sh start|prompt|screen|approve|pid|stop [options]"
shift
while [ $# -gt 0 ]; do
  case "$1" in
    --socket) socket=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --home) home=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --api-url) api_url=$2; shift 2 ;;
    --config-dir) config_dir=$2; shift 2 ;;
    --wrapper) wrapper=$2; shift 2 ;;
    --text) text=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --skip-permissions) permissions='skip'; shift ;;
    --default-permissions) permissions='default'; shift ;;
    *) die "unknown option $1" ;;
  esac
done
[ -n "$socket" ] || die "--socket is required"

tm() { timeout 10 tmux -L "$socket" -f /dev/null "$@"; }

find_binary() {
  if [ -n "${CLAUDE_BIN:-}" ]; then echo "$CLAUDE_BIN"; return; fi
  local arch
  case "$(uname -m)" in
    x86_64|amd64) arch=x64 ;;
    aarch64|arm64) arch=arm64 ;;
    *) arch=$(uname -m) ;;
  esac
  local os=linux
  [ "$(uname -s)" = Darwin ] && os=darwin
  local candidate="$HERE/node_modules/@anthropic-ai/claude-code-$os-$arch/claude"
  if [ -x "$candidate" ]; then echo "$candidate"; return; fi
  candidate=$(readlink -f "$HERE/node_modules/.bin/claude" 2>/dev/null || true)
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return; fi
  die "claude binary not found; run npm ci in $HERE"
}

# The claude process at or below the pane's process (the pane process itself, or a child of the
# bash wrapper), found through /proc parent links (no pgrep: it matches names, and names are what
# the tests are about).
claude_pid_below() {
  local root=$1
  [ "$(cat "/proc/$root/comm" 2>/dev/null)" = claude ] && { echo "$root"; return 0; }
  local found
  found=$(awk -v root="$root" '
    FNR == 1 {
      line = $0; pid = FILENAME; sub(/^\/proc\//, "", pid); sub(/\/stat$/, "", pid)
      comm = line; sub(/^[^(]*\(/, "", comm); sub(/\) [^)]*$/, "", comm)
      sub(/^.*\) /, "", line); split(line, f, " ")
      parent[pid] = f[2]; name[pid] = comm
    }
    END {
      for (pid in parent) {
        if (name[pid] != "claude") continue
        for (p = parent[pid]; p != "" && p > 1; p = parent[p]) if (p == root) { print pid; exit }
      }
    }' /proc/[0-9]*/stat 2>/dev/null)
  [ -n "$found" ] && { echo "$found"; return 0; }
  return 1
}

pane_pid() { tm display-message -p -t "=$1:" '#{pane_pid}' 2>/dev/null; }

state_file() { echo "${TMPDIR:-/tmp}/vtl-claude-pids.$(id -u).$socket"; }

write_config() {
  # The private HOME's config: onboarding done, the workdir trusted, the fake key approved, a
  # theme chosen, and the bypass-mode warning accepted, so the CLI opens straight at its prompt.
  local dir=$1 json=$2
  mkdir -p "$dir"
  node -e '
    const fs = require("fs");
    const [file, workdir, key] = process.argv.slice(1);
    let config = {};
    try { config = JSON.parse(fs.readFileSync(file, "utf8")); } catch {}
    config.hasCompletedOnboarding = true;
    config.theme = config.theme || "dark";
    config.projects = config.projects || {};
    config.projects[workdir] = { ...(config.projects[workdir] || {}), hasTrustDialogAccepted: true,
                                 hasCompletedProjectOnboarding: true };
    const approved = new Set(((config.customApiKeyResponses || {}).approved) || []);
    approved.add(key.slice(-20));
    config.customApiKeyResponses = { approved: [...approved], rejected: [] };
    config.bypassPermissionsModeAccepted = true;
    fs.writeFileSync(file, JSON.stringify(config, null, 2) + "\n");
  ' "$json" "$workdir" "$FAKE_KEY"
  node -e '
    const fs = require("fs");
    const [file, mode] = process.argv.slice(1);
    let settings = {};
    try { settings = JSON.parse(fs.readFileSync(file, "utf8")); } catch {}
    settings.skipDangerousModePermissionPrompt = true;
    // Without skipped permissions the CLI would open in its "auto" mode, which runs most commands
    // unasked; tests of the permission prompt need the mode that asks.
    if (mode === "default") {
      settings.permissions = { ...(settings.permissions || {}), defaultMode: "default", disableAutoMode: "disable" };
    }
    fs.writeFileSync(file, JSON.stringify(settings, null, 2) + "\n");
  ' "$dir/settings.json" "$permissions"
}

# Answers first-run screens that still show; returns 0 once the input prompt is up.
prompt_ready() {
  local screen
  screen=$(tm capture-pane -p -t "=$name:" 2>/dev/null) || return 1
  if grep -q 'Do you want to use this API key' <<<"$screen"; then
    tm send-keys -t "=$name:" Up; sleep 0.3; tm send-keys -t "=$name:" Enter; return 1
  fi
  if grep -q 'Bypass Permissions mode' <<<"$screen" && grep -q 'Yes, I accept' <<<"$screen"; then
    tm send-keys -t "=$name:" Down; sleep 0.3; tm send-keys -t "=$name:" Enter; return 1
  fi
  if grep -qiE 'trust (the files|this folder)' <<<"$screen" && grep -q 'enter to confirm' <<<"$screen"; then
    tm send-keys -t "=$name:" Enter; return 1
  fi
  if grep -qiE 'text style|choose .*theme' <<<"$screen" && grep -q 'enter to confirm\|Enter to confirm' <<<"$screen"; then
    tm send-keys -t "=$name:" Enter; return 1
  fi
  if grep -q 'Make auto mode your default permission mode' <<<"$screen"; then
    tm send-keys -t "=$name:" Escape; return 1
  fi
  grep -qi 'enter to confirm' <<<"$screen" && return 1
  # The input box: a line starting with the prompt mark between two rules.
  grep -q '^❯' <<<"$screen" && grep -q '^────' <<<"$screen"
}

do_start() {
  [ -n "$name" ] && [ -n "$home" ] && [ -n "$workdir" ] && [ -n "$api_url" ] ||
    die "start needs --name, --home, --workdir and --api-url"
  case "$wrapper" in tmux|bash|none) ;; *) die "unknown wrapper $wrapper" ;; esac
  local binary bin
  binary=$(find_binary)
  mkdir -p "$home" "$workdir"
  home=$(cd "$home" && pwd -P)
  workdir=$(cd "$workdir" && pwd -P)
  bin="$home/.vtl-bin"
  mkdir -p "$bin"
  ln -sfn "$binary" "$bin/claude"

  write_config "$home/.claude" "$home/.claude.json"
  local envs=(HOME="$home" PATH="$bin:$PATH" ANTHROPIC_BASE_URL="$api_url" ANTHROPIC_API_KEY="$FAKE_KEY"
              CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 TERM=xterm-256color)
  if [ -n "$config_dir" ]; then
    mkdir -p "$config_dir"
    config_dir=$(cd "$config_dir" && pwd -P)
    write_config "$config_dir" "$config_dir/.claude.json"
    envs+=(CLAUDE_CONFIG_DIR="$config_dir")
  fi
  local flags=()
  if [ "$permissions" = skip ]; then
    flags+=(--dangerously-skip-permissions)
    # The CLI refuses to skip permissions as root unless told it runs in a sandbox.
    [ "$(id -u)" = 0 ] && envs+=(IS_SANDBOX=1)
  fi

  local launch
  case "$wrapper" in
    tmux|none) launch=(env "${envs[@]}" claude "${flags[@]}") ;;
    # The trailing `exit` keeps bash from replacing itself with the CLI (bash execs a -c
    # string's last simple command), so the wrapper stays between tmux and the CLI.
    bash) launch=(env "${envs[@]}" bash -c "cd $(printf '%q' "$workdir") && claude ${flags[*]}; exit \$?") ;;
  esac

  if [ "$wrapper" = none ]; then
    tm new-session -d -s "$name" -x 200 -y 50 -c "$workdir" "sleep 600"
    tm respawn-pane -k -t "=$name:" -c "$workdir" "${launch[@]}"
  else
    tm new-session -d -s "$name" -x 200 -y 50 -c "$workdir" "${launch[@]}"
  fi

  local deadline=$((SECONDS + ${timeout:-60})) pp='' pid=''
  while [ $SECONDS -lt $deadline ]; do
    pp=$(pane_pid "$name" || true)
    if [ -n "$pp" ]; then
      pid=$(claude_pid_below "$pp" || true)
      if [ -n "$pid" ]; then
        echo "$pid $name" >> "$(state_file)"
        if prompt_ready; then echo "pid $pid"; return 0; fi
      fi
    fi
    sleep 0.5
  done
  echo "error the CLI did not reach its prompt within ${timeout:-60} s; screen:" >&2
  tm capture-pane -p -t "=$name:" >&2 2>/dev/null || true
  exit 1
}

do_prompt() {
  [ -n "$name" ] || die "prompt needs --name"
  tm send-keys -t "=$name:" -l -- "$text"
  # A pause so the CLI takes the text as typed, not as a paste that swallows the Enter.
  sleep 0.3
  tm send-keys -t "=$name:" Enter
  echo sent
}

do_keys() {
  [ -n "$name" ] && [ -n "$text" ] || die "keys needs --name and --text"
  tm send-keys -t "=$name:" "$text"
  echo sent
}

do_deny() {
  [ -n "$name" ] || die "deny needs --name"
  local deadline=$((SECONDS + ${timeout:-20})) screen
  while [ $SECONDS -lt $deadline ]; do
    screen=$(tm capture-pane -p -t "=$name:" 2>/dev/null || true)
    if grep -q 'Do you want to proceed?' <<<"$screen"; then
      tm send-keys -t "=$name:" Escape
      echo denied
      return 0
    fi
    sleep 0.3
  done
  die "no permission prompt within ${timeout:-20} s"
}

do_screen() {
  [ -n "$name" ] || die "screen needs --name"
  tm capture-pane -p -t "=$name:"
}

do_approve() {
  [ -n "$name" ] || die "approve needs --name"
  local deadline=$((SECONDS + ${timeout:-20})) screen
  while [ $SECONDS -lt $deadline ]; do
    screen=$(tm capture-pane -p -t "=$name:" 2>/dev/null || true)
    if grep -q 'Do you want to proceed?' <<<"$screen"; then
      # The first choice is "Yes" (this once); choosing by number does not depend on the cursor.
      tm send-keys -t "=$name:" 1
      sleep 0.3
      screen=$(tm capture-pane -p -t "=$name:" 2>/dev/null || true)
      if grep -q 'Do you want to proceed?' <<<"$screen"; then tm send-keys -t "=$name:" Enter; fi
      echo approved
      return 0
    fi
    sleep 0.3
  done
  die "no permission prompt within ${timeout:-20} s"
}

do_pid() {
  [ -n "$name" ] || die "pid needs --name"
  local pp pid
  pp=$(pane_pid "$name") || die "no session $name"
  pid=$(claude_pid_below "$pp") || die "no claude process in session $name"
  echo "pid $pid"
}

do_stop() {
  local pids=() pp pid names
  if [ -n "$name" ]; then names=$name; else names=$(tm list-sessions -F '#{session_name}' 2>/dev/null || true); fi
  for n in $names; do
    pp=$(pane_pid "$n" || true)
    [ -n "$pp" ] || continue
    pid=$(claude_pid_below "$pp" || true)
    [ -n "$pid" ] && pids+=("$pid")
  done
  # Pids recorded at start, in case a pane has already gone.
  local state
  state=$(state_file)
  if [ -f "$state" ]; then
    while read -r p n; do
      if [ -z "$name" ] || [ "$n" = "$name" ]; then pids+=("$p"); fi
    done < "$state"
  fi
  # Only pids that still run claude: a recorded pid may have been reused.
  local live=()
  for pid in $(printf '%s\n' "${pids[@]}" | sort -u); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = claude ] && live+=("$pid")
  done

  if [ -n "$name" ]; then
    tm kill-session -t "=$name" 2>/dev/null || true
    if [ -z "$(tm list-sessions 2>/dev/null || true)" ]; then tm kill-server 2>/dev/null || true; fi
  else
    tm kill-server 2>/dev/null || true
  fi

  # The CLI ends on the hangup; give it time to remove its session file, then insist. Zombies
  # only wait for their reaper (init, once the tmux server is gone), so they get no signals.
  local deadline=$((SECONDS + ${timeout:-10})) left running state_of
  while :; do
    left=() running=()
    for pid in "${live[@]}"; do
      state_of=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
      [ -n "$state_of" ] || continue
      left+=("$pid")
      [ "$state_of" != Z ] && running+=("$pid")
    done
    [ ${#left[@]} -eq 0 ] && break
    [ $SECONDS -ge $deadline ] && break
    if [ ${#running[@]} -gt 0 ]; then
      if [ $SECONDS -ge $((deadline - 2)) ]; then kill -KILL "${running[@]}" 2>/dev/null || true
      elif [ $SECONDS -ge $((deadline - 5)) ]; then kill -TERM "${running[@]}" 2>/dev/null || true
      fi
    fi
    sleep 0.2
  done
  if [ -f "$state" ]; then
    if [ -n "$name" ]; then
      awk -v n="$name" '$2 != n' "$state" > "$state.tmp" && mv "$state.tmp" "$state"
      [ -s "$state" ] || rm -f "$state"
    else
      rm -f "$state"
    fi
  fi
  echo "stopped${live[*]:+ ${live[*]}}"
}

case "$cmd" in
  start) do_start ;;
  prompt) do_prompt ;;
  screen) do_screen ;;
  keys) do_keys ;;
  approve) do_approve ;;
  deny) do_deny ;;
  pid) do_pid ;;
  stop) do_stop ;;
  *) die "unknown subcommand $cmd" ;;
esac

#!/usr/bin/env bash
# A first start of the program in a fresh home, under Xvfb, writes nothing
# outside its data directory: every file it leaves lies inside that
# directory or is one of its missing parents, each directory 0700 and each
# file 0600, whether XDG_DATA_HOME is absent, relative (which the base
# directory rules ignore: nothing may appear below the working directory) or
# absolute. The web engine's storage and caches are among those files.
#
#   first_start_test.sh <vellamor>
#
# Starts its own Xvfb on a free display number. The program's web port may be
# taken; the program then runs without its web server, which changes nothing
# here.
set -uo pipefail

program_bin=$(realpath "$1")

test_name="first start test"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

require_tools Xvfb xdotool

scratch first-start KILL

start_xvfb 1280x800

# first_start NAME XDG_DATA_HOME-or-"-" EXPECTED-DATA-DIRECTORY
# Starts the program in $work/NAME/cwd with the fresh home $work/NAME/home,
# waits for its window and a little longer for the page to load, stops it and
# checks everything below $work/NAME.
first_start() {
  local name="$1" data_home="$2" expected="$3"
  local root="$work/$name"
  mkdir -m 700 -p "$root/home" "$root/cwd"
  # A login session's runtime directory, as every desktop session has one
  # (without it GLib would make the cache directory in the home instead).
  mkdir -m 700 -p "$work/runtime-$name"
  local env=(env -i PATH="$PATH" DISPLAY="$display" HOME="$root/home" XDG_RUNTIME_DIR="$work/runtime-$name"
    LANG=C.UTF-8)
  [[ "$data_home" != "-" ]] && env+=(XDG_DATA_HOME="$data_home")
  (cd "$root/cwd" && exec "${env[@]}" "$program_bin") >"$root.out" 2>"$root.err" &
  local pid=$!
  pids+=("$pid")
  local wid=""
  for _ in $(seq 300); do
    wid=$(DISPLAY="$display" xdotool search --onlyvisible --pid "$pid" --name '^澄页 Vellamor$' 2>/dev/null | head -n1)
    [[ -n "$wid" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$wid" ]]; then
    not_ok "$name: the window appears" "$(tail -n 5 "$root.err")"
    kill -9 "$pid" 2>/dev/null
    return
  fi
  # The page loads after the start-up hook; the engine's helper processes
  # start with it. Give them time to write whatever they would.
  sleep 4
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  sleep 0.5

  local stray=() modes=()
  while IFS= read -r -d '' path; do
    local inside=0
    case "$path" in
      "$expected" | "$expected"/*) inside=1 ;;
    esac
    # A missing parent of the data directory is made too.
    if ((!inside)) && [[ -d "$path" && "$expected" == "$path"/* ]]; then inside=1; fi
    if ((!inside)); then
      stray+=("${path#"$root"/}")
      continue
    fi
    local mode
    mode=$(stat -c %a "$path")
    if [[ -d "$path" && "$mode" != 700 ]] || [[ ! -d "$path" && "$mode" != 600 ]]; then
      modes+=("${path#"$root"/} $mode")
    fi
  done < <(find "$root" -mindepth 1 ! -path "$root/home" ! -path "$root/cwd" -print0)

  if [[ -d "$expected" ]]; then ok "$name: the data directory is made"; else not_ok "$name: the data directory is made"; fi
  if [[ -n "$(find "$expected/webkit" -type f 2>/dev/null)" ]]; then
    ok "$name: the web engine's files lie inside it"
  else
    not_ok "$name: the web engine's files lie inside it"
  fi
  if ((${#stray[@]} == 0)); then
    ok "$name: nothing outside the data directory"
  else
    not_ok "$name: nothing outside the data directory" "$(printf '%s ' "${stray[@]}")"
  fi
  if ((${#modes[@]} == 0)); then
    ok "$name: directories 0700, files 0600"
  else
    not_ok "$name: directories 0700, files 0600" "$(printf '%s; ' "${modes[@]}")"
  fi
}

first_start "absent" - "$work/absent/home/.local/share/org.drumel.nivar"
first_start "relative" "rel" "$work/relative/home/.local/share/org.drumel.nivar"
mkdir -m 700 -p "$work/absolute"
first_start "absolute" "$work/absolute/xdg/data" "$work/absolute/xdg/data/org.drumel.nivar"

echo "$pass passed, $fail failed"
((fail == 0))

#!/usr/bin/env bash
# Runs one test command in private folders, removed when it ends: TMPDIR, XDG_RUNTIME_DIR, HOME and
# the XDG data, state, cache and config folders. What the test and the programs it starts write
# (WebKit's storage, GTK's recent files, pulse, Python) stays out of the real home folder and /tmp.
# Exits with the command's status, so CTest's skip code (77) comes through.
#
#   private_home.sh COMMAND [ARG...]
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/vossel-test-XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
home=$root/home
mkdir -m 700 "$home" "$root/tmp" "$root/runtime" || exit 1
export HOME=$home TMPDIR=$root/tmp XDG_RUNTIME_DIR=$root/runtime
export XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state
export XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config
"$@"

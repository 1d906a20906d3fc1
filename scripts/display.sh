# Sourced by the test and bench scripts: starts a private Xvfb display for the window and exports
# DISPLAY, unless VOSSEL_KEEP_DISPLAY asks to use the current one. The display ends with the script
# (vossel_display_stop, for a script that sets an EXIT trap of its own). Returns 1, saying why,
# when no display could be started.
#
# Xvfb picks the display number itself (-displayfd): it takes the first one whose sockets it can
# bind, so another X server, even one seen only through an abstract socket (a container sharing
# the host's network), is never taken for ours. It listens on its abstract socket only (-nolisten
# unix), which every X client on Linux tries first: the socket file would need /tmp/.X11-unix,
# a folder that outlives the display.
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
vossel_xvfb_pid=""
vossel_xvfb_dir=""

vossel_display_stop() {
  [ -z "$vossel_xvfb_pid" ] || kill "$vossel_xvfb_pid" 2>/dev/null
  [ -z "$vossel_xvfb_dir" ] || rm -rf "$vossel_xvfb_dir"
  vossel_xvfb_pid=""
  vossel_xvfb_dir=""
}

# Prints the display number once Xvfb has written it; fails when Xvfb ends first or takes longer
# than 30 s (a loaded machine).
vossel_display_number() {  # file
  local deadline=$((SECONDS + 30)) line
  while [ "$SECONDS" -lt "$deadline" ]; do
    # Xvfb writes the number and a newline only once it listens.
    if IFS= read -r line <"$1" && [ -n "$line" ]; then
      printf '%s' "$line"
      return 0
    fi
    kill -0 "$vossel_xvfb_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

vossel_display_start() {
  local why=""
  if ! command -v Xvfb >/dev/null; then
    why="Xvfb is not installed (Debian: apt-get install xvfb, or bash scripts/setup.sh --with-tests)"
  elif ! command -v xdotool >/dev/null; then
    why="xdotool is not installed (Debian: apt-get install xdotool, or bash scripts/setup.sh --with-tests)"
  elif ! vossel_xvfb_dir=$(mktemp -d "${TMPDIR:-/tmp}/vossel-xvfb.XXXXXX"); then
    why="no temporary folder for Xvfb's log"
  else
    : >"$vossel_xvfb_dir/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -nolisten unix 3>"$vossel_xvfb_dir/display" \
      >"$vossel_xvfb_dir/xvfb.log" 2>&1 &
    vossel_xvfb_pid=$!
    local n
    if ! n=$(vossel_display_number "$vossel_xvfb_dir/display"); then
      why="Xvfb did not start a display: $(tail -n 5 "$vossel_xvfb_dir/xvfb.log" 2>/dev/null | tr '\n' ' ')"
    # A display that answers, and at our screen size: the one this Xvfb serves.
    elif [ "$(DISPLAY=":$n" xdotool getdisplaygeometry 2>&1)" != "1920 1080" ]; then
      why="Xvfb said it serves :$n, but that display does not answer as a 1920x1080 screen"
    else
      export DISPLAY=":$n"
      return 0
    fi
  fi
  echo "display: $why" >&2
  vossel_display_stop
  return 1
}

trap vossel_display_stop EXIT
if [ -z "${VOSSEL_KEEP_DISPLAY:-}" ]; then
  vossel_display_start || return 1
fi

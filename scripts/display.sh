# Sourced by the test and bench scripts: starts a private Xvfb display for the window and exports
# DISPLAY, unless VOSSEL_KEEP_DISPLAY asks to use the current one. The display ends with the script.
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1
vossel_xvfb_pid=""
if [ -z "${VOSSEL_KEEP_DISPLAY:-}" ]; then
  for n in $(seq 90 140); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  vossel_xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
fi
trap '[ -n "$vossel_xvfb_pid" ] && kill "$vossel_xvfb_pid" 2>/dev/null' EXIT

#!/usr/bin/env bash
# Installs what Vossel needs to build and test on Debian 12: Debian packages by name, then the
# pinned npm packages (sherpa-onnx and the page's build tools) from their committed lock files.
# Safe to run again; it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(cmake ninja-build g++ pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  brotli nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev curl bzip2 nodejs npm)
test_packages=(xvfb xauth webkit2gtk-driver xdotool dbus dbus-x11 python3 python3-onnx python3-numpy
  libfst-tools espeak-ng-data imagemagick)

bench_packages=(python3-gi python3-gi-cairo gir1.2-webkit2-4.1)

packages=("${build_packages[@]}")
case "${1:-}" in
  --with-tests) packages+=("${test_packages[@]}") ;;
  --with-bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (it does on the build machines); keep what works.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

npm_ci() {  # folder
  if [ ! -f "$1/node_modules/.package-lock.json" ] || [ "$1/package-lock.json" -nt "$1/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in $1"
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
npm_ci deps
[ -f ui/package-lock.json ] && npm_ci ui
exit 0

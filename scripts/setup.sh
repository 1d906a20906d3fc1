#!/usr/bin/env bash
# Installs what Vossel needs to build and test on Debian 12: Debian packages by name, then the
# pinned npm packages (sherpa-onnx, a Node.js for the page where the system's is too old, and the
# page's build tools) from their committed lock files. Safe to run again; it only installs what is
# missing, and it waits for another apt run that holds the package lock.
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(cmake ninja-build g++ pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  brotli nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev curl ca-certificates bzip2 nodejs npm git)
# git fetches the Breeze TTS 2 source at its pinned commit on the model's first install.
# The built-in voices' text: MeCab and its IPA dictionary give Japanese voices kana readings, and
# OpenFst applies the model's Chinese text rules to Chinese voices. The program needs all three
# to run, not only to build.
build_packages+=(libmecab-dev mecab-ipadic-utf8 libfst-dev)
# clang-19 builds the fuzz targets: clang 14 cannot compile libstdc++ 12's <expected>.
test_packages=(xvfb xauth webkit2gtk-driver xdotool dbus dbus-x11 python3 python3-onnx python3-numpy
  python3-venv python3-fastapi python3-uvicorn python3-soundfile python3-httpx
  libfst-tools espeak-ng-data hunspell-en-us imagemagick openssl clang libclang-rt-14-dev
  clang-19 libclang-rt-19-dev)

bench_packages=(python3-gi python3-gi-cairo gir1.2-webkit2-4.1)

packages=("${build_packages[@]}")
case "${1:-}" in
  --with-tests) packages+=("${test_packages[@]}") ;;
  --with-bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
esac

# apt's lock timeout covers dpkg's lock but not the package lists' one, so update waits here.
apt_update() {
  local deadline=$((SECONDS + 600)) out
  until out=$($sudo "${apt[@]}" update -qq 2>&1); do
    if ! grep -q "Could not get lock" <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 5
  done
  [ -z "$out" ] || printf '%s\n' "$out"
}

# Node.js may come from elsewhere than Debian (it does on the build machines); keep what works.
have_node=false
command -v node >/dev/null && command -v npm >/dev/null && have_node=true
missing=()
for p in "${packages[@]}"; do
  if $have_node && { [ "$p" = nodejs ] || [ "$p" = npm ]; }; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  apt=(env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o DPkg::Lock::Timeout=600)
  echo "setup: updating the package lists"
  apt_update
  # A first run installs a few hundred packages over minutes: one line as each is downloaded,
  # unpacked and set up, apt's errors as they are.
  $sudo "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" |
    awk '/^(Get:|Unpacking |Setting up )/ { print "  " $0; fflush() }'
fi

npm_ci() {  # folder
  if [ ! -f "$1/node_modules/.package-lock.json" ] || [ "$1/package-lock.json" -nt "$1/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in $1"
    (cd "$1" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
npm_ci deps
# Vite needs Node.js 20.19 or newer; where the system's is older (Debian 12 has 18), the pinned one
# goes first on PATH for the page's install, build and tests.
. scripts/node-path.sh
if ! vossel_node_ok; then
  npm_ci deps/node
  . scripts/node-path.sh
  if ! vossel_node_ok; then
    echo "setup: the pinned Node.js in deps/node does not run; the page cannot be built" >&2
    exit 1
  fi
fi
[ -f ui/package-lock.json ] && npm_ci ui
exit 0

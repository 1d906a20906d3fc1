#!/usr/bin/env bash
# Puts the real Kokoro model (sherpa-onnx's int8 multi-language release) into the folder given,
# unless it already holds all ten entries. Without network it says so, and where the model can be
# put by hand, and succeeds, so the program still starts (and tells the user where it looked).
set -uo pipefail
dest=${1:?usage: fetch-kokoro.sh DEST}
url=https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2
entries=(model.int8.onnx voices.bin tokens.txt espeak-ng-data dict lexicon-us-en.txt lexicon-zh.txt
  date-zh.fst number-zh.fst phone-zh.fst)

complete() {
  for e in "${entries[@]}"; do [ -e "$1/$e" ] || return 1; done
}
complete "$dest" && exit 0

# What to do instead, after a failed download.
by_hand() {
  echo "fetch-kokoro: to add the model by hand, unpack kokoro-int8-multi-lang-v1_0.tar.bz2 and move its folder"
  echo "  kokoro-int8-multi-lang-v1_0 to $(realpath -m "$dest"), or point VOSSEL_KOKORO_DIR at it"
  echo "  (README.md, \"Putting the Kokoro model in place offline\")"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vossel-kokoro.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! curl -fsSL --connect-timeout 15 -o "$work/kokoro.tar.bz2" "$url" 2>/dev/null; then
  echo "fetch-kokoro: could not download the Kokoro model from $url; Vossel starts without it"
  by_hand
  exit 0
fi
if ! tar -xjf "$work/kokoro.tar.bz2" -C "$work" || ! complete "$work/kokoro-int8-multi-lang-v1_0"; then
  echo "fetch-kokoro: the downloaded archive does not hold the ten model entries; Vossel starts without it"
  by_hand
  exit 0
fi
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$work/kokoro-int8-multi-lang-v1_0" "$dest"
echo "fetch-kokoro: the Kokoro model is in $dest"

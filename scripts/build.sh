#!/usr/bin/env bash
# Configures and builds Vossel into build/ (or $VOSSEL_BUILD_DIR).
#
# A build folder is configured once; after that, the build itself runs CMake again whenever a CMake
# file changed (Ninja's "Re-running CMake..."). It is configured anew, saying why, when its last
# configure did not finish or its build type is not ours; a folder made by another generator or for
# another source folder loses its CMake cache first, since CMake cannot change either in place.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VOSSEL_BUILD_DIR:-build}
build_type=RelWithDebInfo
cache=$build_dir/CMakeCache.txt

cached() {  # name
  sed -n "s/^$1:[A-Z]*=//p" "$cache"
}

why=""
if [ ! -f "$cache" ]; then
  why="a new build folder"
elif [ "$(cached CMAKE_GENERATOR)" != Ninja ] || [ "$(cached CMAKE_HOME_DIRECTORY)" != "$(pwd -P)" ]; then
  why="its cache was made by $(cached CMAKE_GENERATOR) for $(cached CMAKE_HOME_DIRECTORY); the cache is removed"
  rm -rf "$cache" "$build_dir/CMakeFiles"
elif [ "$(cached CMAKE_BUILD_TYPE)" != "$build_type" ]; then
  why="its build type was '$(cached CMAKE_BUILD_TYPE)'"
elif [ ! -f "$build_dir/build.ninja" ]; then
  why="its last configure did not finish"
fi
if [ -n "$why" ]; then
  echo "build: configuring $build_dir as $build_type with Ninja ($why)"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
fi
cmake --build "$build_dir" --parallel

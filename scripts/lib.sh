# The steps the scripts share (test, release, check-package, static-test,
# windows-test): how a step is announced and a failure reported, how many
# build jobs, the dev build whose tests are run against another program,
# the release file unpacked, a command run in a private network
# namespace, and a build folder configured against a dependency prefix.
# Sourced from the repository's root; $script names the script in messages.
# shellcheck shell=bash

step() { printf -- '-- %s\n' "$*"; }
fail() {
  echo "$script: $*" >&2
  exit 1
}

jobs=${VELQUARN_JOBS:-$(nproc)}

# The dev build (build/): its tests of the program (label program) are
# the ones every other build's program is tested with.
build_dev() {
  scripts/deps test
  cmake --preset dev -DVELQUARN_WERROR="${VELQUARN_WERROR:-OFF}" >/dev/null
  cmake --build --preset dev -j"$jobs" "$@"
}

# unpack_release KIND DIR MEMBER...: the release file of KIND from dist/
# (scripts/release makes it unless dist/ holds it for this commit), checked
# to hold each MEMBER under its top folder, then unpacked into the emptied
# DIR. Sets $archive and $top (the top folder, the file's name without its
# extension).
unpack_release() {
  local kind=$1 dir=$2 contents member
  shift 2
  archive=$(scripts/release --file "$kind")
  case "$archive" in
    *.zip)
      top=$(basename "$archive" .zip)
      contents=$(python3 -c 'import sys, zipfile
print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$archive")
      ;;
    *)
      top=$(basename "$archive" .tar.gz)
      contents=$(tar -tzf "$archive")
      ;;
  esac
  for member in "$@"; do
    grep -qx "$top/$member" <<<"$contents" || fail "$archive lacks $top/$member"
  done
  ls -l "$archive"
  rm -rf "$dir"
  mkdir -p "$dir"
  case "$archive" in
    *.zip) python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
      "$archive" "$dir" ;;
    *) tar -xzf "$archive" -C "$dir" ;;
  esac
}

# in_namespace SCRIPT ARG...: bash -c SCRIPT in a private network namespace
# whose loopback is up, so that the tests reach nothing but this machine.
in_namespace() {
  local namespace=(unshare -n)
  [ "$(id -u)" = 0 ] || namespace=(unshare -r -n)
  "${namespace[@]}" -- bash -c "set -euo pipefail; ip link set lo up; $1" "$script" "${@:2}"
}

# configure_against PRESET BUILD VARIABLE PREFIX: the preset's build folder
# configured with VARIABLE naming the dependency prefix. A folder that
# CMake configured against another prefix refuses the new one (it would
# keep the old one's paths), so it is configured afresh.
configure_against() {
  local preset=$1 build=$2 variable=$3 prefix=$4 fresh=()
  if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qxF "velquarn_configured_$variable:INTERNAL=$prefix" "$build/CMakeCache.txt"; then
    fresh=(--fresh)
  fi
  cmake --preset "$preset" "${fresh[@]}" -D"$variable=$prefix" \
    -DVELQUARN_WERROR="${VELQUARN_WERROR:-OFF}" >/dev/null
}

#!/usr/bin/env bash
# Runs a command against an installed tree that was moved after installing, as
# a host finds the kit once its packages are unpacked anywhere:
#   moved_prefix.sh BUILD_DIR [NAME=VALUE]... -- COMMAND [ARG]...
# installs BUILD_DIR into a temporary folder, moves it, then runs COMMAND with
# MACPAINT_PREFIX set to the moved tree and each NAME=VALUE in its environment,
# "@PREFIX@" in VALUE standing for the moved tree. Writes only inside that
# temporary folder, which it removes.
set -euo pipefail
build=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/installed" >/dev/null
mv "$tmp/installed" "$tmp/moved"
export MACPAINT_PREFIX=$tmp/moved
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    export "${1%%=*}=${1#*=}"
    name=${1%%=*}
    export "$name=${!name//@PREFIX@/$MACPAINT_PREFIX}"
    shift
done
[ "${1:-}" = -- ] && shift
cd "$tmp"
"$@"

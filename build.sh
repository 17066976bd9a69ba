#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh demo   install what is missing, build, and run the live demo for 20 s
#                     (./build.sh demo --seconds 0 runs it until Ctrl-C; other demo options too)
#   ./build.sh test   install what is missing, build, and run every test (the browser test too)
#   ./build.sh setup  only install the system packages
# Networked tests and the demo run inside a private network namespace (tests/netns-run).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake g++ make pkg-config clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev libpcap-dev tcpdump iproute2 util-linux
          libcpp-httplib-dev libjs-three chromium
          python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-pandas
          python3-venv python3-pip python3-setuptools python3-wheel
          doxygen man-db dpkg-dev file lintian
          cyclonedds-dev cyclonedds-tools)

setup() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
  # Node and npm for the browser test of `tavlex view`, by Debian's names when neither is there
  # (a node from elsewhere that brings its own npm is used as it is).
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: nodejs npm"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

build() {
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(jobs)"
}

case "${1:-}" in
  setup) setup ;;
  demo)
    setup
    build
    shift
    # Ends by itself after 20 seconds (or at Ctrl-C); any arguments replace that.
    [ "$#" -gt 0 ] || set -- --seconds 20
    exec tests/netns-run build/tools/tavlex demo "$@"
    ;;
  test)
    setup
    build
    ctest --preset default -j "$(jobs)"
    # `tavlex view` in Debian's chromium (npm ci from web/package-lock.json when needed).
    web/run-browser-test build
    ;;
  *)
    echo "usage: $0 demo|test|setup" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh demo   install what building and running the tool needs, build only `tavlex` and
#                     `tavlex-sim` (into build-demo/), and run the live demo for 20 s
#                     (./build.sh demo --seconds 0 runs it until Ctrl-C; other demo options too)
#   ./build.sh test   install everything else as well, build everything (into build/), and run
#                     every test (the browser test too)
#   ./build.sh setup  only install the system packages of both
# Networked tests and the demo run inside a private network namespace (tests/netns-run).
set -euo pipefail
cd "$(dirname "$0")"

# What `./build.sh demo` installs: the compiler and build tools, the libraries the tool and the
# simulated server are built with, and what the private network namespace needs.
DEMO_PACKAGES=(cmake g++ make pkg-config
               libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libjs-three libpcap-dev
               iproute2 util-linux)
# What `./build.sh test` adds, group by group.
TEST_FRAMEWORK_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev tcpdump
                         clang libclang-rt-14-dev) # clang: the clang and fuzz presets, the sanitizers' runtime
PYTHON_PACKAGES=(python3 python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
                 python3-venv python3-setuptools python3-pip python3-wheel python3-pandas python3-matplotlib)
BROWSER_PACKAGES=(chromium) # node and npm below: Debian's, unless a node with its own npm is there
PACKAGING_AND_DOCS_PACKAGES=(doxygen man-db dpkg-dev file lintian abigail-tools)
FEATURE_PACKAGES=(cyclonedds-dev cyclonedds-tools ccache) # the DDS bridge; compiler cache for CI

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

setup_demo() { install_missing "${DEMO_PACKAGES[@]}"; }

setup_test() {
  install_missing "${DEMO_PACKAGES[@]}" "${TEST_FRAMEWORK_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" \
                  "${BROWSER_PACKAGES[@]}" "${PACKAGING_AND_DOCS_PACKAGES[@]}" "${FEATURE_PACKAGES[@]}"
  # Node and npm for the browser test of `tavlex view`, by Debian's names when neither is there
  # (a node from elsewhere that brings its own npm is used as it is).
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    install_missing nodejs npm
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

case "${1:-}" in
  setup) setup_test ;;
  demo)
    setup_demo
    cmake --preset demo >/dev/null
    cmake --build --preset demo -j "$(jobs)"
    shift
    # Ends by itself after 20 seconds (or at Ctrl-C); any arguments replace that.
    [ "$#" -gt 0 ] || set -- --seconds 20
    exec tests/netns-run build-demo/tools/tavlex demo "$@"
    ;;
  test)
    setup_test
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(jobs)"
    ctest --preset default -j "$(jobs)"
    # `tavlex view` in Debian's chromium (npm ci from web/package-lock.json when needed).
    web/run-browser-test build
    ;;
  *)
    echo "usage: $0 demo|test|setup" >&2
    exit 2
    ;;
esac

#!/bin/sh
# Installs the Debian packages that building vemt needs, when any is missing, and says which.
#
#   scripts/setup.sh [GROUP...]
#
# With no GROUP it installs the build's packages: what `cmake --preset default` and building
# the default preset (the vemt command, the modules, the tests and the benchmarks) need. Each
# GROUP adds the packages of one optional step:
#
#   sanitizers   the asan, tsan and fuzz presets (the compiler's sanitizer runtimes)
#   comparisons  the benchmarks that compare the JSON reader with other readers
#   cluster      the Slurm test of sharded batches
#   browser      the headless-browser checks of the profile's flame graph and the reports
#   profiling    counting instructions per call (bench/metering/instruction_ratios.sh)
#
# It installs with apt-get as root, through sudo when run by another user, and does nothing
# when every package is there already, so it is cheap to run before every build.
set -eu

# g++: the tests build solver projects as an author would, with the machine's default C++
# compiler, whose module code the package then compiles with clang++-14.
build="clang-14 llvm-14-dev cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
       zlib1g-dev libseccomp-dev libjs-chart.js nettle-dev g++"

packages_of() {
  case "$1" in
    sanitizers) echo "libclang-rt-14-dev" ;;
    comparisons) echo "nlohmann-json3-dev rapidjson-dev" ;;
    cluster) echo "slurm-wlm munge" ;;
    browser) echo "chromium" ;;
    profiling) echo "valgrind" ;;
    *)
      echo "setup.sh: unknown group '$1' (groups: sanitizers comparisons cluster browser" \
           "profiling)" >&2
      exit 2
      ;;
  esac
}

wanted="$build"
for group in "$@"; do
  wanted="$wanted $(packages_of "$group")"
done

missing=""
for package in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "setup.sh: these Debian packages are missing:$missing" >&2
  echo "setup.sh: install them as root: apt-get install$missing" >&2
  exit 1
fi

echo "setup.sh: installing$missing"
$as_root apt-get update -qq
# shellcheck disable=SC2086  # one word per package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  $missing >/dev/null

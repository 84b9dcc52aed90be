# SPDX-License-Identifier: BSD-2-Clause-Patent
# Shared by the project's scripts: package installation and messages.

# Stops with a message; the status is 1 unless the command sets
# QUARNEL_DIE_STATUS to one of its own.
die() {
  echo "$(basename "$0"): $*" >&2
  exit "${QUARNEL_DIE_STATUS:-1}"
}

# Installs the Debian packages given that are not installed yet. As root it
# runs apt-get itself; otherwise it prints the command to run and stops.
ensure_packages() {
  local installed missing=() package
  installed=" $(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "$@" 2>/dev/null |
    awk '$2 == "ii" { printf "%s ", $1 }' || true) "
  for package in "$@"; do
    [[ "$installed" == *" $package "* ]] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    die "missing packages: ${missing[*]}; install them with:
  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}"
  fi
  echo "Installing ${missing[*]}" >&2
  if [ -z "${QUARNEL_APT_UPDATED:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 || die "apt-get update failed"
    export QUARNEL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    die "apt-get install ${missing[*]} failed"
}

# What building the image and the host tests needs.
BUILD_PACKAGES=(cmake ninja-build git clang lld libclang-rt-14-dev googletest libgtest-dev)
# What the checks of the linked image need besides (signing it).
BUILD_PACKAGES+=(sbsigntool openssl)
# What the lint test needs besides.
LINT_PACKAGES=(clang-format clang-tidy pyflakes3)
# What running the image in a virtual machine needs.
VM_PACKAGES=(qemu-system-x86 ovmf mtools u-boot-qemu)
# What the tools around captured output need.
TOOL_PACKAGES=(pciutils fdisk)
# The stick takes its UEFI Shell out of ovmf's firmware with UEFIExtract.
TOOL_PACKAGES+=(ovmf uefitool-cli)

QUARNEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUARNEL_BUILD="${QUARNEL_BUILD:-$QUARNEL_ROOT/build}"

# Runs one of the Python tools of scripts/quarnel; no bytecode is written
# into the checkout.
run_tool() {
  local module="$1"
  shift
  PYTHONPATH="$QUARNEL_ROOT/scripts${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
    exec python3 -m "quarnel.$module" "$@"
}

# Configures (once) and builds the image and the host tests.
build_all() {
  ensure_packages "${BUILD_PACKAGES[@]}"
  if [ ! -f "$QUARNEL_BUILD/build.ninja" ]; then
    cmake -S "$QUARNEL_ROOT" -B "$QUARNEL_BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2 || die "cmake configure failed"
  fi
  cmake --build "$QUARNEL_BUILD" "$@" >&2 || die "build failed"
}

# SPDX-License-Identifier: BSD-2-Clause-Patent
# shellcheck shell=bash
# Shared by the project's scripts: package installation and messages.

# Stops with a message, after the command's own name (also when it was
# started through a link); the status is 1 unless the command sets
# QUARNEL_DIE_STATUS to one of its own.
die() {
  echo "$(basename "$(readlink -f "$0")"): $*" >&2
  exit "${QUARNEL_DIE_STATUS:-1}"
}

# A bad command line: every command's one status for it, USAGE_ERROR (from
# usage-error.sh, below).
usage_error() {
  QUARNEL_DIE_STATUS=$USAGE_ERROR die "$@"
}

# dpkg rewrites its status file, and adds a journal file to updates/, on
# every installation or removal.
DPKG_STATUS=/var/lib/dpkg/status
DPKG_UPDATES=/var/lib/dpkg/updates

# Installs the Debian packages given that are not installed yet. As root it
# runs apt-get itself; otherwise it prints the command to run and stops.
# A stamp in the build folder, as old as dpkg's database was before the last
# successful check of the same packages, saves the check while nothing has
# been installed or removed since.
ensure_packages() {
  local stamp_dir="$QUARNEL_BUILD/package-stamps" stamp
  printf -v stamp '%s,' "$@"
  stamp="$stamp_dir/${stamp%,}"
  if [ -f "$stamp" ] && ! [ "$DPKG_STATUS" -nt "$stamp" ] && ! [ "$DPKG_UPDATES" -nt "$stamp" ]; then
    return 0
  fi
  # The database's times are taken before the check, so that a change
  # during it leaves the stamp stale.
  local times
  times="$(stat -c %.9Y "$DPKG_STATUS" "$DPKG_UPDATES" 2>/dev/null | sort -n | tail -n 1)" || true
  check_packages "$@"
  # A build folder that cannot be written to only costs the saving.
  if [ -n "$times" ] && mkdir -p "$stamp_dir" 2>/dev/null &&
    touch -d "@$times" "$stamp.$$" 2>/dev/null; then
    mv -f "$stamp.$$" "$stamp" 2>/dev/null || rm -f "$stamp.$$"
  fi
}

# The check itself, and the installation of what it finds missing.
check_packages() {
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
# What the checks of the linked image need besides (signing and disassembling it).
BUILD_PACKAGES+=(sbsigntool openssl llvm)
# What the lint test needs besides.
LINT_PACKAGES=(clang-format clang-tidy pyflakes3 mypy pycodestyle)
# What running the image in a virtual machine needs.
VM_PACKAGES=(qemu-system-x86 ovmf mtools u-boot-qemu)
# U-Boot has no shell of its own: runs on it take OVMF's out with UEFIExtract.
VM_PACKAGES+=(uefitool-cli)
# scripts/run --gdb hands the VM to Debian's gdb.
VM_PACKAGES+=(gdb)
# What the tools around captured output need.
TOOL_PACKAGES=(pciutils fdisk)
# Signed sticks: sbsign and Debian's shim and MokManager; trying a stick in a
# VM puts it under a copy-on-write overlay (qemu-img).
TOOL_PACKAGES+=(sbsigntool openssl shim-signed qemu-utils)

# The commands source this file by their resolved path, so that a link to
# one (on PATH, say) finds the tree it belongs to.
QUARNEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUARNEL_BUILD="${QUARNEL_BUILD:-$QUARNEL_ROOT/build}"
# shellcheck source=SCRIPTDIR/usage-error.sh
source "$QUARNEL_ROOT/scripts/usage-error.sh"

# The interpreter of Debian's python3 package, not whatever comes first on
# PATH (a version manager's shim costs more than the tool's start-up).
QUARNEL_PYTHON="${QUARNEL_PYTHON:-/usr/bin/python3}"

# Runs one of the Python tools of scripts/quarnel. They need only the
# standard library: -S spares the site packages' set-up, a few ms of every
# run. Their bytecode goes to the build folder, not next to the sources,
# which spares compiling them at every run (about 20 ms). The tools' own
# modules are compiled there in checked-hash mode first: Python checks such
# a file against the source's hash at every import, and keeps that mode when
# it compiles the module again, so an edit is never missed however soon it
# follows a run. The standard library's are checked by time and size, as
# Debian's own copies of them are.
run_tool() {
  local module="$1" pycache="$QUARNEL_BUILD/pycache" source unwritten=''
  shift
  command -v "$QUARNEL_PYTHON" >/dev/null ||
    die "no Python interpreter $QUARNEL_PYTHON (QUARNEL_PYTHON); install python3"
  # The bytecode is the build folder's: a command that has none yet (--help
  # on a fresh tree) makes none for it.
  if [ -d "$QUARNEL_BUILD" ]; then
    for source in "$QUARNEL_ROOT"/scripts/quarnel/*.py "$QUARNEL_ROOT"/scripts/quarnel/*/*.py; do
      if ! compgen -G "$pycache${source%.py}.*.pyc" >/dev/null; then
        # A build folder that takes no files only costs the saving.
        PYTHONPYCACHEPREFIX="$pycache" "$QUARNEL_PYTHON" -S -m compileall -q \
          --invalidation-mode checked-hash "$QUARNEL_ROOT/scripts/quarnel" >/dev/null 2>&1 || true
        break
      fi
    done
  else
    unwritten=1
  fi
  PYTHONPATH="$QUARNEL_ROOT/scripts${PYTHONPATH:+:$PYTHONPATH}" PYTHONPYCACHEPREFIX="$pycache" \
    PYTHONDONTWRITEBYTECODE="$unwritten" exec "$QUARNEL_PYTHON" -S -m "quarnel.$module" "$@"
}

# Whether the arguments ask only for help or the version (before any "--",
# after which they belong to someone else): nothing needs installing or
# building then.
wants_help() {
  local argument
  for argument in "$@"; do
    case "$argument" in
    --) return 1 ;;
    -h | --help | --version) return 0 ;;
    esac
  done
  return 1
}

# Prints the comment at the top of the calling script, its usage.
print_usage() {
  sed -n '2,/^set /{/^# SPDX/d;s/^# \{0,1\}//p}' "$0"
}

# Prints the calling command's version line, "scripts/NAME (Quarnel) 0.1",
# as the Python tools' --version does.
print_version() {
  (run_tool version "scripts/$(basename "$(readlink -f "$0")")")
}

# For the commands written in bash alone: -h or --help prints the usage,
# --version the version, whichever comes first (before any "--"), and ends
# the command.
answer_help() {
  local argument
  for argument in "$@"; do
    case "$argument" in
    --) return 0 ;;
    -h | --help)
      print_usage
      exit 0
      ;;
    --version)
      print_version
      exit 0
      ;;
    esac
  done
}

# Configures (once) and builds the targets given (default: the image and the
# host tests). Ninja is run itself rather than through `cmake --build`, which
# only starts it, at about 15 ms more on every run: the build file it reads
# re-runs CMake whenever a CMakeLists.txt changed, as before.
build_all() {
  ensure_packages "${BUILD_PACKAGES[@]}"
  if [ ! -f "$QUARNEL_BUILD/build.ninja" ]; then
    cmake -S "$QUARNEL_ROOT" -B "$QUARNEL_BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPYTHON3="$QUARNEL_PYTHON" >&2 || die "cmake configure failed"
  fi
  # What the build says goes to standard error as it comes, but for ninja's
  # "no work to do", which would stand before every run's output.
  (cd "$QUARNEL_BUILD" && ninja "$@") > >(grep --line-buffered -v '^ninja: no work to do\.$' >&2) ||
    die "build failed"
}

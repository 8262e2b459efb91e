# shellcheck shell=bash
# Sourced by the install-deps scripts (scripts/, bench/, fuzz/): which Debian packages are
# missing, and how to install them as root. Pure bash up to the install, so that it runs on a
# bare PATH.

# Sets `missing` to the packages among the arguments that are not installed.
find_missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
      missing+=("$p")
    fi
  done
}

# Sets `sudo` to what runs a command as root: nothing for root, sudo for a user who has it. A
# user with neither is told that installing the missing packages needs root or sudo and the
# command to run as root, rather than stopping at "sudo: command not found"; the script exits.
# $1: the script's name in its messages.
# shellcheck disable=SC2034 # `sudo` is the caller's
root_or_sudo() {
  local name="$1"
  sudo=()
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
    return 0
  fi
  {
    echo "$name: missing Debian packages: ${missing[*]}"
    echo "$name: installing them needs root or sudo, and this user has neither;" \
      "run as root:"
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    echo "$name: then run this again."
  } >&2
  exit 1
}

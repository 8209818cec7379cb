#!/usr/bin/env bash
# The Debian mirror and proxy from a machine's apt (debian_mirror, apt_proxy, debian_options
# of tests/lib/scenario.sh), on fixture apt settings (APT_CONFIG naming fixture sources): the
# one-line and deb822 forms, the security archive and other archives left out, a disabled
# source, the override, and the clear error without any. Then the tree itself: no tracked
# file names the host of this machine's own mirror (skipped where it has none, or where git
# cannot list the tree).
#   tests/lib/mirror_cases.sh ROOT   (ctest: lib_mirror_cases)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:-$(cd "$here/../.." && pwd)}
# shellcheck source=tests/lib/scenario.sh
. "$here/scenario.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # WHAT GOT WANT
  if [ "$2" = "$3" ]; then echo "ok: $1: $2"; else echo "FAILED: $1: \"$2\", not \"$3\""; failures=$((failures + 1)); fi
}
printf 'VERSION_CODENAME=fixture\n' > "$work/os-release"
export VADOK_OS_RELEASE=$work/os-release
unset VADOK_DEBIAN_MIRROR
# machine CASE [PROXY]: fixture apt settings whose sources are CASE's files (made by the caller
# in $work/CASE), and the proxy when given.
machine() {
  mkdir -p "$work/$1/parts"
  { printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' "$work/$1/list" "$work/$1/parts"
    [ -z "${2:-}" ] || printf 'Acquire::http::Proxy "%s";\n' "$2"; } > "$work/$1/apt.conf"
  export APT_CONFIG=$work/$1/apt.conf
}

machine one-line
cat > "$work/one-line/list" <<'LIST'
# deb http://commented.invalid/debian fixture main
deb http://security.invalid/debian-security fixture-security main
deb-src http://source.invalid/debian fixture main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.invalid/debian/ fixture main contrib
deb http://later.invalid/debian fixture main
LIST
check "one-line: the first deb source of the release, its options and slash aside" "$(debian_mirror)" http://mirror.invalid/debian

machine deb822
printf 'deb http://other.invalid/apt cloud-sdk-fixture main\n' > "$work/deb822/list"
cat > "$work/deb822/parts/debian.sources" <<'SOURCES'
Types: deb
# a comment between fields
URIs: http://security.invalid/debian-security
Suites: fixture-security
Components: main

Types: deb
URIs: http://disabled.invalid/debian
Suites: fixture
Enabled: no

Types: deb deb-src
URIs: http://mirror.invalid/debian
Suites: fixture fixture-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 Suites: not-a-field
 -----END PGP PUBLIC KEY BLOCK-----
SOURCES
check "deb822: not the security archive, not a disabled source" "$(debian_mirror)" http://mirror.invalid/debian
check "no proxy: no option for mmdebstrap" "$(debian_options)" ""
check "VADOK_DEBIAN_MIRROR takes its place" \
  "$(VADOK_DEBIAN_MIRROR=http://override.invalid/debian/ debian_mirror)" http://override.invalid/debian

machine none http://proxy.invalid:3142/
printf 'deb http://security.invalid/debian-security fixture-security main\n' > "$work/none/list"
printf 'Types: deb\nURIs: http://nodesource.invalid/node\nSuites: nodistro\n' > "$work/none/parts/node.sources"
message=$(debian_mirror 2>&1 > /dev/null)
status=0
debian_mirror > /dev/null 2>&1 || status=$?
check "no Debian archive: fails" "$status" 1
check "no Debian archive: the message names VADOK_DEBIAN_MIRROR" "$(grep -c VADOK_DEBIAN_MIRROR <<< "$message")" 1
echo "  ($message)"
check "the proxy" "$(apt_proxy)" http://proxy.invalid:3142/
check "the proxy for mmdebstrap, which the root's apt keeps" "$(debian_options)" '--aptopt=Acquire::http::Proxy "http://proxy.invalid:3142/";'
unset APT_CONFIG VADOK_OS_RELEASE

# The tree names no mirror host: the host of this machine's mirror is in none of its files.
if ! mirror=$(debian_mirror 2> /dev/null); then
  echo "SKIPPED: no Debian archive in this machine's apt sources: the tree's files not searched for its host"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi
host=${mirror#*://}
host=${host%%/*}
host=${host##*@}
named=$(git -C "$root" grep -lF -- "$host")
case $? in
  0 | 1) ;;
  *) echo "SKIPPED: git cannot list the tree's files: not searched for $host"
     [ "$failures" -eq 0 ] || exit 1
     exit 77 ;;
esac
check "no tracked file names this machine's mirror host" "$named" ""

[ "$failures" -eq 0 ] || { echo "$failures cases failed"; exit 1; }
echo "all cases passed"

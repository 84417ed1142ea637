#!/usr/bin/env bash
# Prints the path of a Debian 12 root that boots with systemd: the packages the booted tier needs
# and those the project's package depends on (packed from the build folder $1 with cpack, $2 or the
# one on PATH, and read from the package's Depends, which dpkg-shlibdeps fills), so that `dpkg -i`
# inside the container needs no archive. The root is built once with mmdebstrap and kept under
# PATHMOOR_BOOTED_CACHE (default /var/cache/ravelock-pathmoor/booted), named by what went into it;
# a later run with the same packages finds it there. Containers boot on an overlay of it and never
# change it.
#
# Exits 77, saying why, only where no root can be made (none kept, and no mmdebstrap); any other
# failure is a failure.
set -euo pipefail

build=$1
cpack=${2:-cpack}
cache=${PATHMOOR_BOOTED_CACHE:-/var/cache/ravelock-pathmoor/booted}

# systemd as init with logind (libpam-systemd) and the bus; systemd-resolved for the resolver
# backend's live test (off at boot); ping through the tunnel; lwIP for the test programs; the
# libraries of Debian's openvpn, which the helper runs as its OpenVPN program.
tier_packages="systemd systemd-sysv dbus iproute2 libpam-systemd systemd-resolved iputils-ping liblwip0 openvpn"
packed=$(mktemp -d)
trap 'rm -rf "$packed"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$packed" -D CPACK_COMPONENTS_ALL=main \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$packed/cpack.log" 2>&1 ||
    { cat "$packed/cpack.log" >&2; echo "cpack failed" >&2; exit 1; }
depends=$(dpkg-deb -f "$packed"/ravelock-pathmoor_*.deb Depends)
[ -n "$depends" ] || { echo "the package depends on nothing" >&2; exit 1; }
# "a (>= 1), b | c" → one name a line (the first of alternatives).
packages=$( { echo "$tier_packages" | tr ' ' '\n'
              echo "$depends" | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g'
            } | sed '/^$/d' | sort -u)

# The root is named by its packages and by this script, which says how it is made.
key=$( { echo "$packages"; cat "$0"; } | sha256sum | cut -c1-16)
root=$cache/$key
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$root/.complete" ]; then
    if ! command -v mmdebstrap >/dev/null; then
        echo "no container root is kept in $cache, and there is no mmdebstrap to make one" \
            "(scripts/packages/booted.txt names its package)" >&2
        exit 77
    fi
    rm -rf "$root" "$root.new"
    echo "building the container root $root (once)" >&2
    # The host's package cache lends what it holds (hard links, no copy); the rest is fetched.
    mmdebstrap --variant=minbase --include="$(echo "$packages" | paste -sd,)" \
        --skip=essential/unlink \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives" && find /var/cache/apt/archives -maxdepth 1 -name "*.deb" -exec cp -l -t "$1/var/cache/apt/archives" {} + 2>/dev/null || true' \
        --customize-hook='chroot "$1" systemctl disable systemd-resolved.service' \
        --customize-hook='rm -f "$1/etc/resolv.conf" && printf "# the booted test host'"'"'s own resolver\nnameserver 198.18.9.254\noptions edns0\n" >"$1/etc/resolv.conf"' \
        --customize-hook='echo pathmoor-booted >"$1/etc/hostname"' \
        --customize-hook='chroot "$1" useradd --create-home --shell /bin/sh pmuser' \
        bookworm "$root.new" >&2
    touch "$root.new/.complete"
    mv "$root.new" "$root"
    # Roots of other package lists are not needed again.
    find "$cache" -mindepth 1 -maxdepth 1 -type d ! -path "$root" -exec rm -rf {} +
fi
echo "$root"

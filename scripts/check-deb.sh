#!/bin/sh
# Builds the Debian package, installs it into a fresh minimal Debian 12 made with debootstrap (in
# build/debian-root, kept between runs), and mixes a generated two-mic conversation with the
# installed parlo there. Needs root (debootstrap, chroot) and Debian's archive.
#
# Usage: scripts/check-deb.sh        (after scripts/build.sh)
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "check-deb: skipped, it needs root for debootstrap and chroot" >&2
    exit 0
fi
command -v debootstrap > /dev/null || { apt-get install -y -qq --no-install-recommends debootstrap > /dev/null; }

(cd build && cpack -G DEB > /dev/null)
package=$(ls build/parlo_*_amd64.deb | head -n 1)
echo "check-deb: $package, $(du -h "$package" | cut -f1)"

root=build/debian-root
if [ ! -x "$root/usr/bin/apt-get" ]; then
    rm -rf "$root"
    debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian > build/debootstrap.log 2>&1
fi

# A fresh copy of the bare system for every check, so nothing installed before is found.
check=build/debian-check
rm -rf "$check"
cp -a "$root" "$check"
cleanup() { umount "$check/proc" 2> /dev/null || true; rm -rf "$check"; }
trap cleanup EXIT
mount -t proc proc "$check/proc" 2> /dev/null || true
cp /etc/resolv.conf "$check/etc/resolv.conf" 2> /dev/null || true

cp "$package" "$check/tmp/parlo.deb"
mkdir -p "$check/tmp/session"
build/tests/make_conversation "$check/tmp/session" 1 > /dev/null

chroot "$check" /bin/sh -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/parlo.deb > /tmp/install.log 2>&1 || { tail -n 20 /tmp/install.log; exit 1; }'
chroot "$check" /bin/sh -c 'cd /tmp && HOME=/tmp parlo --version && HOME=/tmp parlo mix --quiet session/mic1.wav session/mic2.wav session/mic3.wav --out mixed'
for name in mic1 mic2 mic3 mix; do
    test -s "$check/tmp/mixed/$name.wav" || { echo "check-deb: $name.wav was not written" >&2; exit 1; }
done
echo "check-deb: the package installs in a fresh Debian 12 and parlo mixes there"

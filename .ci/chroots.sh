# Debian chroots for the CI scripts (sourced by .ci/platforms and .ci/wheels):
# one per suite and architecture, built once under $cache and reused, with qemu-user
# for foreign architectures. Needs root. Mounts made here are undone at exit.

cache=${ZELK_PLATFORMS_CACHE:-/var/cache/zelk-platforms}
mirror=${ZELK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mounted=()

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}
trap unmount_all EXIT

host_packages() {
    local missing=()
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    say "installing ${missing[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

archive_reachable() {
    curl -fsS -o /dev/null --max-time 30 "$mirror/dists/${1:-sid}/Release"
}

enable_aarch64_emulation() {
    host_packages debootstrap qemu-user-static binfmt-support || return 1
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    fi
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]
}

in_chroot() {
    local dir=$1
    shift
    chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 /bin/bash -c "$*"
}

# A minimal Debian chroot of SUITE for ARCH (a Debian architecture: amd64, arm64)
# in $dir=$cache/SUITE-ARCH, built once with the comma-separated PACKAGES, which
# are installed later too when an existing chroot lacks them; /proc, /dev and /sys
# are mounted. Its pip trusts the host's certificate authorities.
chroot_for() {
    local suite=$1 arch=$2 packages=$3
    dir=$cache/$suite-$arch
    if [ ! -f "$dir/.ready" ]; then
        say "building the $suite $arch chroot in $dir (once)"
        rm -rf "$dir" && mkdir -p "$cache"
        debootstrap --arch="$arch" --variant=minbase --include="$packages" \
            "$suite" "$dir" "$mirror" >"$cache/debootstrap-$suite-$arch.log" 2>&1 || {
            say "debootstrap failed, see $cache/debootstrap-$suite-$arch.log"; return 1; }
        cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/" 2>/dev/null || true
        chroot "$dir" update-ca-certificates >/dev/null 2>&1
        touch "$dir/.ready"
    fi
    local point
    for point in proc dev sys; do
        mount --bind "/$point" "$dir/$point" && mounted+=("$dir/$point")
    done
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    local missing
    missing=$(in_chroot "$dir" "for p in ${packages//,/ }; do dpkg -s \$p >/dev/null 2>&1 || echo \$p; done")
    if [ -n "$missing" ]; then
        say "installing $(echo $missing) in $dir"
        # The archive's Release files may be past their validity on a machine whose clock runs ahead.
        in_chroot "$dir" "apt-get -o Acquire::Check-Valid-Until=false update -qq &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(echo $missing)" >/dev/null || return 1
    fi
}

# PATH of the host seen at the same path inside the chroot $dir, until unmount_all.
bind_into() {
    local dir=$1 path=$2
    mkdir -p "$dir$path" && mount --bind "$path" "$dir$path" && mounted+=("$dir$path")
}

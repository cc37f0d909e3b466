#!/usr/bin/env bash
# Builds and tests tarnwick for the interpreters of Debian's unstable suite,
# in a root of that suite made with debootstrap and entered with chroot:
# python3.13, python3.14, python3.15 and their debug builds (python3.Xd).
#
#   tools/unstable_root.sh [INTERPRETER...]
#   tools/unstable_root.sh --bench [BENCH-OPTION...]
#
# The second form runs the benchmark (bench/run.py) in the root instead, on
# one Release build (/build/release) for python3.14, its main pair, with a
# python3.15 variant, for example `--bench --callgrind`; its work folder is
# /tmp/tarnwick-bench in the root.
#
# The root is made once under $TARNWICK_UNSTABLE_DIR (default build-unstable/
# in the source tree) and reused while it is complete; each interpreter gets a
# build folder of its own inside the root (/build/<interpreter>), configured
# by bare name, built, and tested with ctest. The source tree is mounted in the
# root read-only at /src; everything mounted is unmounted on every way out.
#
# Needs root privileges, debootstrap and chroot, the Debian registry and
# about 2.4 GB of disk.  When the root cannot be made, this says why and
# fails: it never skips on its own.  TARNWICK_UNSTABLE_SKIP=1 asks it to, for
# the README's test command run without root (.ci/run clears it).
set -euo pipefail

if [[ ${TARNWICK_UNSTABLE_SKIP:-} == 1 ]]; then
    echo "unstable root: skipped (TARNWICK_UNSTABLE_SKIP=1): the interpreters of Debian's unstable suite were not tested"
    exit 0
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${TARNWICK_UNSTABLE_DIR:-$here/build-unstable}"
root="$dir/root"
mirror="${TARNWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
jobs="${TARNWICK_JOBS:-$(nproc)}"
# The tests mostly wait on the children they start: more of them at once than
# there are cores, as the host's test command runs them.
test_jobs="${TARNWICK_TEST_JOBS:-8}"
bench_mode=0
bench=()
if [[ ${1:-} == --bench ]]; then
    shift
    bench_mode=1
    bench=("$@")
    set --
fi
interpreters=("$@")
if ((${#interpreters[@]} == 0)); then
    interpreters=(python3.13 python3.14 python3.15 python3.13d python3.14d python3.15d)
fi

# What the root holds besides its base system: the interpreters with their
# headers, debug builds and venv support, and what building, testing,
# packaging and measuring the project takes; a one-node Slurm runs the
# README's job array (tests/test_slurm_array.sh), without its recommends
# (munge among them: the test's Slurm authenticates by a key of its own).
packages=(
    python3.13-dev python3.14-dev python3.15-dev
    python3.13-dbg python3.14-dbg python3.15-dbg
    python3.13-venv python3.14-venv python3.15-venv
    g++ make cmake ninja-build binutils libgtest-dev
    python3-scikit-build-core python3-build python3-pip
    valgrind libjpeg-turbo-progs
    slurmctld slurmd slurm-client
)

fail() {
    echo "unstable root: $*" >&2
    exit 1
}

[[ $(id -u) == 0 ]] || fail "needs root privileges (debootstrap, mount and chroot)"
command -v chroot >/dev/null || fail "no chroot on PATH"
if ! command -v debootstrap >/dev/null; then
    command -v apt-get >/dev/null || fail "no debootstrap, and no apt-get to install it"
    echo "installing: debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap </dev/null \
        || fail "debootstrap could not be installed"
fi

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

mount_in_root() {  # mount_in_root TARGET MOUNT-ARGS...
    local target="$root$1"
    shift
    mkdir -p "$target"
    mount "$@" "$target" || fail "cannot mount $target"
    mounted+=("$target")
}

in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

# The unstable index may carry a Release file whose date has expired: only that
# check is skipped; signatures are checked as ever.
apt_options=(-o Acquire::Check-Valid-Until=false)

make_root() {
    rm -rf "$root"
    mkdir -p "$dir"
    echo "unstable root: debootstrap of unstable into $root"
    debootstrap --variant=minbase unstable "$root" "$mirror" >"$dir/debootstrap.log" 2>&1 \
        || { tail -20 "$dir/debootstrap.log" >&2; fail "debootstrap failed (log: $dir/debootstrap.log)"; }
}

install_packages() {
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    echo "unstable root: installing ${#packages[@]} packages"
    { in_root apt-get "${apt_options[@]}" update -qq \
        && in_root apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${packages[@]}"; } \
        >"$dir/packages.log" 2>&1 </dev/null \
        || { tail -20 "$dir/packages.log" >&2; fail "installing the packages failed (log: $dir/packages.log)"; }
    printf '%s\n' "${packages[@]}" >"$root/.tarnwick-packages"
}

if [[ ! -f "$root/.tarnwick-packages" ]] || ! diff -q <(printf '%s\n' "${packages[@]}") "$root/.tarnwick-packages" >/dev/null; then
    [[ -x "$root/usr/bin/apt-get" ]] || make_root
    mount_in_root /proc -t proc proc
    mount_in_root /dev --bind /dev
    install_packages
    unmount_all
fi

mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs
mount_in_root /dev --bind /dev
mount_in_root /dev/pts --bind /dev/pts
mount_in_root /src --bind "$here"
mount -o remount,bind,ro "$root/src" || fail "cannot make /src read-only"

if ((bench_mode)); then
    in_root cmake -S /src -B /build/release -DTARNWICK_PYTHON=python3.14 \
        -DTARNWICK_EXTRA_PYTHONS=python3.15 -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null \
        && in_root cmake --build /build/release -j "$jobs" >/dev/null \
        || fail "building the python3.14 and python3.15 modules for the benchmark failed"
    in_root python3 /src/bench/run.py --build /build/release --py3 py315 ${bench[@]+"${bench[@]}"}
    exit
fi

status=0
summary=()
for python in "${interpreters[@]}"; do
    echo "=== $python"
    build="/build/$python"
    if in_root sh -c "cmake -S /src -B '$build' -DTARNWICK_PYTHON='$python' \
            && cmake --build '$build' -j '$jobs' \
            && ctest --test-dir '$build' --output-on-failure -j '$test_jobs'"; then
        summary+=("$python: passed")
    else
        summary+=("$python: FAILED")
        status=1
    fi
done
printf '%s\n' "${summary[@]}"
exit "$status"

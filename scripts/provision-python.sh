#!/usr/bin/env bash
# Finds or builds the CPython that quelt is developed against, and prints the
# path of its interpreter on the last line of stdout.
#
#   scripts/provision-python.sh            free-threaded build (python3.13t)
#   scripts/provision-python.sh --gil      default build of the same version
#   scripts/provision-python.sh --tsan     free-threaded build with ThreadSanitizer
#
# Order of preference for the free-threaded build: $QUELT_PYTHON, then a
# python3.14t or python3.13t on PATH, then a build from Debian's python3.13
# source package (trixie) into a cache directory outside the checkout, reused
# on later runs.  The default build always comes from the cache (built when
# missing), so that both builds are the same CPython version.  So does the
# ThreadSanitizer build (for scripts/test-tsan.sh): an interpreter found
# elsewhere would not be instrumented.
set -euo pipefail

case "${1:-}" in
    "")     variant=nogil ;;
    --gil)  variant=gil ;;
    --tsan) variant=tsan ;;
    *) echo "usage: $0 [--gil|--tsan]" >&2; exit 2 ;;
esac

cache="${QUELT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quelt}"
prefix="$cache/cpython-3.13-$variant"
log() { echo "provision-python: $*" >&2; }

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# What compiling quelt itself needs, whichever interpreter is used.
ensure_packages g++ make libdragonbox-dev libfast-float-dev libdouble-conversion-dev

if [ "$variant" = nogil ]; then
    if [ -n "${QUELT_PYTHON:-}" ]; then
        echo "$QUELT_PYTHON"; exit 0
    fi
    for candidate in python3.14t python3.13t; do
        if command -v "$candidate" >/dev/null 2>&1; then
            command -v "$candidate"; exit 0
        fi
    done
fi
interpreter="$prefix/bin/python3.13t"
[ "$variant" = gil ] && interpreter="$prefix/bin/python3.13"

if [ -x "$interpreter" ]; then
    echo "$interpreter"; exit 0
fi

# ---- trixie's source index, in an apt state of our own ---------------------
# The python3.13 source package is fetched through a sources list, index and
# download cache under $cache/apt, passed to apt with -o options: the
# machine's own apt configuration is read for its Debian archive entry and
# never written.  The URIs and the keyring come from that entry, so no host
# name is written here.
apt_state="$cache/apt"
apt_opts=(-o "Dir::Etc::SourceList=$apt_state/sources.list"
          -o "Dir::Etc::SourceParts=$apt_state/sources.list.d"
          -o "Dir::State::Lists=$apt_state/lists"
          -o "Dir::Cache=$apt_state/cache"
          -o "APT::Sandbox::User=root")
fetch_python_source() {
    local uris keyring
    read -r uris keyring < <(debian_archive_entry)
    if [ -z "$uris" ]; then
        log "no Debian archive entry found in the apt sources; cannot fetch the CPython source"
        exit 1
    fi
    mkdir -p "$apt_state/sources.list.d" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
    echo "deb-src ${keyring:+[signed-by=$keyring] }$uris trixie main" >"$apt_state/sources.list"
    log "reading trixie's source index from $uris into $apt_state"
    apt-get "${apt_opts[@]}" update -q >&2
    apt-get "${apt_opts[@]}" source --download-only python3.13 >&2
}
ensure_packages build-essential libssl-dev zlib1g-dev libffi-dev libbz2-dev \
    liblzma-dev libsqlite3-dev libreadline-dev dpkg-dev xz-utils

# ---- fetch, configure, build, install --------------------------------------
work="$cache/src"
mkdir -p "$work"
cd "$work"
orig=$(ls python3.13_*.orig.tar.xz 2>/dev/null | head -1 || true)
if [ -z "$orig" ]; then
    log "downloading the python3.13 source package"
    fetch_python_source
    orig=$(ls python3.13_*.orig.tar.xz | head -1)
fi
build="$work/build-$variant"
rm -rf "$build"
mkdir -p "$build"
tar -xJf "$orig" -C "$build" --strip-components=1

configure_flags="--prefix=$prefix --with-ensurepip=install"
case "$variant" in
    nogil) configure_flags="$configure_flags --disable-gil" ;;
    # Built with the system gcc, whose shared TSan runtime (libtsan) the
    # interpreter then links; quelt's TSan build uses the same compiler, so
    # both resolve to one runtime.  CPython's mimalloc has TSan support of its
    # own (MI_TSAN), so the free-threaded allocator stays.  The interpreter's
    # own test modules are left out: they only lengthen a slow build.
    tsan) configure_flags="$configure_flags --disable-gil --with-thread-sanitizer --disable-test-modules"
          # configure's test programs are built with ThreadSanitizer as well,
          # and one that leaves a thread running gets a report; with the
          # report's default exit status the feature it checks would be taken
          # as missing.  So the caller's options do not apply here, and the
          # result is configured like the free-threaded build.
          export TSAN_OPTIONS=exitcode=0 ;;
esac
log "building CPython 3.13 ($variant) into $prefix"
cd "$build"
# shellcheck disable=SC2086
./configure $configure_flags >"$build/configure.log" 2>&1 || { tail -50 "$build/configure.log" >&2; exit 1; }
make -j"$(nproc)" >"$build/make.log" 2>&1 || { tail -50 "$build/make.log" >&2; exit 1; }
make install >"$build/install.log" 2>&1 || { tail -50 "$build/install.log" >&2; exit 1; }
cd "$work"
rm -rf "$build"

[ -x "$interpreter" ] || { log "build finished but $interpreter is missing"; exit 1; }
echo "$interpreter"

# Shell helpers shared by the scripts; sourced, not run.  The sourcing
# script defines log() first.

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs the named Debian packages that are not installed yet, updating
# the package lists at most once per script run.
apt_updated=""
ensure_packages() {
    local missing="" p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -n "$missing" ] || return 0
    if [ -z "$apt_updated" ]; then as_root apt-get update -q >&2; apt_updated=1; fi
    log "installing$missing"
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >&2
}

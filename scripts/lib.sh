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

# The Debian archive and its keyring, as "URIS KEYRING", named by the
# machine's own apt sources, which are read and never written: the first
# plain Debian entry (not the security one), deb822 files first, then the
# one-line format.  So no host name is written in the scripts.
debian_archive_entry() {
    local f uris="" keyring="" line
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # First stanza that is a plain Debian archive (not the security one).
        read -r uris keyring < <(awk '
            BEGIN { RS=""; FS="\n" }
            {
                u=""; k=""; s=""
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/)      { u=$i; sub(/^URIs:[ \t]*/, "", u) }
                    if ($i ~ /^Signed-By:/) { k=$i; sub(/^Signed-By:[ \t]*/, "", k) }
                    if ($i ~ /^Suites:/)    { s=$i }
                }
                if (u ~ /debian/ && u !~ /security/ && s !~ /security/) { print u, k; exit }
            }' "$f") || true
        [ -n "$uris" ] && break
    done
    if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
        # One-line format: deb [signed-by=...] URI suite components
        line=$(grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -v security | grep debian | head -1 || true)
        uris=$(echo "$line" | grep -oE '(https?|file)://[^ ]+' | head -1 || true)
        keyring=$(echo "$line" | grep -oE 'signed-by=[^] ]+' | cut -d= -f2 || true)
    fi
    echo "$uris" "$keyring"
}

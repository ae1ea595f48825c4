# The helpers that tests/db/cluster and tests/db/patroni share, sourced
# by both after they set owner (the system user the servers run as, made
# by make_owner when run as root) and die.

# Runs a command as the server's user.
as_owner() {
  if ((EUID == 0)); then
    runuser -u "$owner" -- "$@"
  else
    "$@"
  fi
}

# The newest server's programs: PROKAT_PG_BIN, Debian's folders, or PATH.
find_bin() {
  if [[ -n ${PROKAT_PG_BIN:-} ]]; then
    echo "$PROKAT_PG_BIN"
    return
  fi
  local initdb
  initdb=$(ls -v /usr/lib/postgresql/*/bin/initdb 2>/dev/null | tail -n 1 || true)
  [[ -z $initdb ]] && initdb=$(command -v initdb || true)
  [[ -n $initdb ]] && dirname "$initdb"
  return 0
}

# A TCP port nobody listens on now; the start tries again should another
# take it first.
free_port() {
  local port hex
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    hex=$(printf ':%04X ' "$port")
    if ! grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "no free TCP port found"
}

# As root, the system user owner, made when missing; otherwise the
# caller, whose name owner becomes.
make_owner() {
  if ((EUID == 0)); then
    if ! getent passwd "$owner" > /dev/null; then
      useradd --system --user-group --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin "$owner" || die "cannot create the user $owner"
    fi
  else
    owner=$(id -un)
  fi
}


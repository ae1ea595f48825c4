# shellcheck shell=bash
# The benches' throwaway PostgreSQL cluster, sourced by them: its data,
# its socket and its log in a folder of the work folder.
#
#   cluster_find NAME     pgbin: $PG_BIN, else the newest
#                         /usr/lib/postgresql/*/bin; where there is none,
#                         NAME (the script) says so and exits 2
#   cluster_init DIR      makes DIR and the cluster in DIR/data (initdb,
#                         superuser postgres, trust); run as root, the
#                         server runs as $PROKAT_BENCH_PGUSER (default
#                         nobody), which must be able to reach DIR, and
#                         as_server is the command that runs as it
#   cluster_start LISTEN [SETTINGS]
#                         starts it on its socket in DIR and on the
#                         addresses LISTEN (none when empty), port 5432,
#                         with more of the server's settings ("-c k=v"),
#                         inside the command cluster_in when set (a
#                         network namespace), and points psql at it
#   cluster_stop [MODE]   stops it (pg_ctl -m MODE, default fast); its
#                         status is pg_ctl's

cluster_in=() as_server=()

cluster_find() {
    pgbin=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -V | tail -1)}
    [[ -x $pgbin/initdb ]] || { echo "$1: no PostgreSQL server programs (set PG_BIN)" >&2; exit 2; }
}

cluster_init() {
    pgdir=$1
    as_server=()
    mkdir "$pgdir"
    if ((EUID == 0)); then
        owner=${PROKAT_BENCH_PGUSER:-nobody}
        as_server=(runuser -u "$owner" --)
        chown "$owner" "$pgdir"
    fi
    "${as_server[@]}" "$pgbin/initdb" -D "$pgdir/data" -U postgres -E UTF8 --locale=C.UTF-8 -A trust > "$pgdir/initdb.log"
}

cluster_start() {
    "${cluster_in[@]}" "${as_server[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/log" -w \
        -o "-c listen_addresses='$1' -c unix_socket_directories='$pgdir' -p 5432 ${2:-}" start > /dev/null
    export PGHOST=$pgdir PGPORT=5432 PGUSER=postgres PGDATABASE=postgres
}

cluster_stop() {
    [[ -n ${pgdir:-} ]] || return 0
    "${cluster_in[@]}" "${as_server[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -m "${1:-fast}" -w stop > /dev/null
}

#!/usr/bin/env bash
# The database administrator's recipes of README ("Setting up the
# server", "A shop with a standby server"), each tried to the end with
# its commands as written there, on two throwaway servers of its own:
# each block of SQL, pg_hba.conf, .pgpass or shell is taken from
# README.md itself, by its first line, so that what is tried is what
# README says.
#
# The two "machines" are two PostgreSQL servers on loopback, srv1 and
# srv2, each initdb'd here, listening on 127.0.0.1 only at a port of its
# own, with TLS (a CA and a certificate for 127.0.0.1 made here, as a
# shop's would be for its server's name), run as an unprivileged user
# (as root: prokat-test, made when missing, as tests/db/cluster does;
# otherwise the caller). What the recipes write as the shop's names is
# put in for them: srv1 and srv2 become 127.0.0.1 and their ports, the
# shop's network 10.0.0.0/24 and the standby's address 10.0.0.2/32
# become 127.0.0.1/32 (every loopback connection comes from there), the
# passwords '…' become this run's, srv2's data folder is one made here,
# and the root certificate that README puts in ~/.postgresql/root.crt is
# given as PGSSLROOTCERT (the servers' user here has no home). Each step says what it checks; the
# first that fails stops the run with status 1. Everything is stopped
# and removed at the end.
#
#   owner      the counters' line alone in pg_hba.conf: the owner's first
#              start over TCP is refused ("no pg_hba.conf entry"); with
#              the owner's line and a reload it makes the tables; the
#              owner's --grant; a counter adds a record.
#   standby    streaming replication from nothing: the replication role
#              and its pg_hba line, pg_basebackup -R -c fast into an empty
#              folder of srv2 (timed), its start, synchronous_standby_names
#              on srv1; then what README says to check: pg_stat_replication
#              on srv1 (srv2, streaming, sync), pg_is_in_recovery() on
#              both, a counter's change on srv1 read on srv2 at once, and
#              a write refused on srv2.
#   pgpass     the counters' string naming both servers, with its password
#              in .pgpass: one line for each server, then one line with
#              "*" for the port; a counter's rental through each, and with
#              srv1 stopped and srv2 promoted, the counter on srv2 by the
#              same string and the same file.
#
# Usage: bench/dba_recipes.sh [build folder] (default build). Work folder
# under $PROKAT_BENCH_DIR, else the current folder. Prints each step.
set -euo pipefail

build=$(realpath "${1:-build}")
prokat=$build/prokat
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
[[ -x $prokat ]] || { echo "no $prokat: build first" >&2; exit 1; }

owner=prokat-test
die() { echo "FAILED: $*" >&2; exit 1; }
# as_owner, find_bin, free_port, make_owner.
. "$here/../tests/db/servers.bash"
make_owner
bin=$(find_bin)
[[ -n $bin && -x $bin/initdb ]] || die "no PostgreSQL server installed (initdb)"

work=$(mktemp -d "$(realpath "${PROKAT_BENCH_DIR:-.}")/prokat-dba.XXXXXX")
chmod 755 "$work"
cleanup() {
  for d in "$work"/srv1 "$work"/srv2; do
    [[ -f $d/postmaster.pid ]] && as_owner "$bin/pg_ctl" -D "$d" -m immediate stop > /dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

step() { printf '\n== %s\n' "$*"; }
ok() { printf 'ok: %s\n' "$*"; }
# want WHAT EXPECTED GOT
want() {
  [[ $2 == "$3" ]] || die "$1: wanted \"$2\", got \"$3\""
  ok "$1: $3"
}


# --- the two servers ---------------------------------------------------
readme=$here/../README.md
# The README block (lines indented by 4) from the line that is first,
# to the block's end, without the indent.
recipe() {
  awk -v first="$1" '
    on && !/^    / { exit }
    !on && $0 == "    " first { on = 1 }
    on { print substr($0, 5) }' "$readme" | grep . || die "README has no block from \"$1\""
}

pw_owner=owner-$RANDOM$RANDOM
pw_kassa=kassa-$RANDOM$RANDOM
pw_repl=repl-$RANDOM$RANDOM
port1=$(free_port)
port2=$(free_port)
while [[ $port2 == "$port1" ]]; do port2=$(free_port); done
# The shop's names in a recipe made this run's.
shop() {
  sed -E -e "s#10\.0\.0\.[0-9]+/[0-9]+#127.0.0.1/32#g" \
    -e "s#(ROLE prokat_owner .*PASSWORD) '…'#\1 '$pw_owner'#; s#(ROLE kassa1 .*PASSWORD) '…'#\1 '$pw_kassa'#" \
    -e "s#(ROLE replicator .*PASSWORD) '…'#\1 '$pw_repl'#" \
    -e "s#:replicator:…#:replicator:$pw_repl#; s#:kassa1:…#:kassa1:$pw_kassa#" \
    -e "s#^srv1:5432:#127.0.0.1:$port1:#; s#^srv2:5432:#127.0.0.1:$port2:#; s#^srv:\*:#127.0.0.1:*:#" \
    -e "s#host=srv1 port=5432#host=127.0.0.1 port=$port1#; s#/var/lib/postgresql/15/main#$work/srv2#"
}

# A CA and the servers' certificate, for 127.0.0.1 (both servers are
# there), so that the counters can ask for sslmode=verify-full.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=prokat test CA" \
  -keyout ca.key -out ca.crt 2> /dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2> /dev/null
printf 'subjectAltName = IP:127.0.0.1\n' > san.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile san.ext -out server.crt 2> /dev/null
chmod 644 ca.crt
tls="sslmode=verify-full sslrootcert=$work/ca.crt"

mkdir srv1 srv2 sockets logs
chown "$owner" srv1 srv2 sockets logs
chmod 700 srv1 srv2
as_owner "$bin/initdb" -D srv1 -U "$owner" --auth-local=peer --auth-host=scram-sha-256 \
  --encoding=UTF8 --locale=C.UTF-8 > /dev/null
cp server.crt server.key srv1/
chown "$owner" srv1/server.crt srv1/server.key
chmod 600 srv1/server.key
{
  echo "listen_addresses = '127.0.0.1'"
  echo "port = $port1"
  echo "unix_socket_directories = '$work/sockets'"
  echo "ssl = on"
} >> srv1/postgresql.conf
# The shop's pg_hba.conf starts with the superuser's own line on the
# socket; the recipes' lines come below it.
echo "local all $owner peer" > srv1/pg_hba.conf
as_owner "$bin/pg_ctl" -D srv1 -l logs/srv1.log -w -t 60 start > /dev/null || { cat logs/srv1.log; die "srv1 did not start"; }

# The administrator's psql, as the superuser on a server's socket.
admin() {
  local port=$1
  shift
  as_owner env PGDATABASE=postgres "$bin/psql" -X -v ON_ERROR_STOP=1 -h "$work/sockets" -p "$port" -U "$owner" -qAt "$@"
}
admin1() { admin "$port1" "$@"; }
admin2() { admin "$port2" "$@"; }
reload1() { admin1 -c "SELECT pg_reload_conf()" > /dev/null; }

# --- owner -------------------------------------------------------------
step "owner: the database, its roles and the owner's first start from another machine"
recipe "CREATE DATABASE prokat ENCODING 'UTF8' TEMPLATE template0;" | shop | admin1 -d postgres -f - > /dev/null
ok "database prokat, roles prokat_owner, prokat_kassa, kassa1"
hba=$(recipe "# TYPE  DATABASE  USER              ADDRESS      METHOD" | shop)
# The counters' line alone first.
grep -e "+prokat_kassa" <<< "$hba" >> srv1/pg_hba.conf
reload1
printf '127.0.0.1:%s:prokat:prokat_owner:%s\n' "$port1" "$pw_owner" > owner.pgpass
chmod 600 owner.pgpass
owner_db="host=127.0.0.1 port=$port1 dbname=prokat user=prokat_owner $tls"
mkdir owner-state kassa-state
as_prokat_owner() { PGPASSFILE=$work/owner.pgpass XDG_STATE_HOME=$work/owner-state "$@"; }
set +e
refused=$(as_prokat_owner "$prokat" --database "$owner_db" < /dev/null 2>&1)
status=$?
set -e
want "the owner's start with the counters' line alone: status" 1 "$status"
[[ $refused == *"no pg_hba.conf entry for host \"127.0.0.1\", user \"prokat_owner\", database \"prokat\""* ]] ||
  die "not the pg_hba refusal: $refused"
ok "refused: ${refused%%$'\n'*}"
# Then the owner's line and a reload.
grep -e "prokat_owner" <<< "$hba" >> srv1/pg_hba.conf
reload1
as_prokat_owner "$prokat" --database "$owner_db" < /dev/null > owner.out 2>&1 ||
  die "the owner's start with its line: $(cat owner.out)"
want "the tables of the owner's first start" "journal prokat_schema texnika" \
  "$(admin1 -d prokat -c "SELECT string_agg(tablename, ' ' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'")"
# README's command for the counters' rights, run with this run's string:
# the role is its last word.
grant=$(recipe "prokat --database 'host=srv dbname=prokat user=prokat_owner' --grant prokat_kassa")
as_prokat_owner "$prokat" --database "$owner_db" --grant "${grant##* }" < /dev/null > grant.out 2>&1 ||
  die "the owner's --grant: $(cat grant.out)"
grep -qx "Роли prokat_kassa выдано: EXECUTE на функцию change_rent" grant.out ||
  die "the owner's --grant gave no EXECUTE on change_rent: $(cat grant.out)"
ok "the counters' rights, by the owner's --grant: $(wc -l < grant.out) lines"
counter() { PGPASSFILE=$work/kassa.pgpass XDG_STATE_HOME=$work/kassa-state "$prokat" --database "$1" --retry 5; }
printf '127.0.0.1:%s:prokat:kassa1:%s\n' "$port1" "$pw_kassa" > kassa.pgpass
chmod 600 kassa.pgpass
counter "host=127.0.0.1 port=$port1 dbname=prokat user=kassa1 $tls" <<< "1 Мойка Германия Karcher K5 2021" \
  > kassa.out 2>&1 || die "the counter's add: $(cat kassa.out)"
want "the counter's record, over TLS through the counters' line" "Мойка|Karcher|add" \
  "$(admin1 -d prokat -c "SELECT t.name || '|' || t.marka || '|' || j.kind FROM texnika t, journal j")"

# --- standby -----------------------------------------------------------
step "standby: streaming replication from nothing"
recipe "CREATE ROLE replicator REPLICATION LOGIN PASSWORD '…';" | shop | admin1 -d postgres -f - > /dev/null
recipe "hostssl replication replicator  10.0.0.2/32  scram-sha-256" | shop >> srv1/pg_hba.conf
reload1
want "wal_level and max_wal_senders on srv1, as initdb left them" "replica|10" \
  "$(admin1 -c "SELECT current_setting('wal_level') || '|' || current_setting('max_wal_senders')")"
# On srv2, as the servers' user: its password file, then the copy.
recipe "srv1:5432:replication:replicator:…" | shop > srv2.pgpass
chown "$owner" srv2.pgpass
chmod 600 srv2.pgpass
copy=$(recipe "pg_basebackup -d 'host=srv1 port=5432 user=replicator application_name=srv2 sslmode=verify-full' -D /var/lib/postgresql/15/main -R -c fast -C -S srv2 -X stream" | shop)
t0=$(date +%s.%N)
as_owner env PGPASSFILE="$work/srv2.pgpass" PGSSLROOTCERT="$work/ca.crt" PATH="$bin:$PATH" \
  bash -c "$copy" > basebackup.out 2>&1 || die "pg_basebackup: $(cat basebackup.out)"
t1=$(date +%s.%N)
ok "$copy: $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}') s"
[[ -f srv2/standby.signal ]] || die "no standby.signal in srv2"
conninfo=$(grep "^primary_conninfo" srv2/postgresql.auto.conf) || die "no primary_conninfo"
[[ $conninfo == *"application_name=srv2"* ]] || die "primary_conninfo has no application_name=srv2: $conninfo"
grep -q "^primary_slot_name = 'srv2'" srv2/postgresql.auto.conf || die "no primary_slot_name 'srv2'"
ok "standby.signal, primary_slot_name 'srv2' and $conninfo"
# srv2's own port; the rest of its settings came with the copy.
sed -i "s/^port = .*/port = $port2/" srv2/postgresql.conf
as_owner "$bin/pg_ctl" -D srv2 -l logs/srv2.log -w -t 60 start > /dev/null || { cat logs/srv2.log; die "srv2 did not start"; }
recipe "ALTER SYSTEM SET synchronous_standby_names = 'srv2';" | admin1 -f - > /dev/null
check=$(recipe "SELECT application_name, state, sync_state FROM pg_stat_replication;")
state=
for _ in $(seq 100); do
  state=$(admin1 -c "$check")
  [[ $state == "srv2|streaming|sync" ]] && break
  sleep 0.1
done
want "srv1: $check" "srv2|streaming|sync" "$state"
recovery=$(recipe "SELECT pg_is_in_recovery();")
want "srv1: $recovery" f "$(admin1 -c "$recovery")"
want "srv2: $recovery" t "$(admin2 -c "$recovery")"
counter "host=127.0.0.1 port=$port1 dbname=prokat user=kassa1 $tls" <<< "3 1 2" > rent.out 2>&1 ||
  die "the counter's rental: $(cat rent.out)"
# Answered once srv2 has it on disk; applied there a moment later.
got=
for _ in $(seq 50); do
  got=$(admin2 -d prokat -c "SELECT count_rent FROM texnika")
  [[ $got == 2 ]] && break
  sleep 0.1
done
want "a counter's rental on srv1, read on srv2" 2 "$got"
set +e
refusal=$(admin2 -d prokat -c "UPDATE texnika SET count_rent = 0" 2>&1)
set -e
[[ $refusal == *"cannot execute UPDATE in a read-only transaction"* ]] || die "srv2 took a write: $refusal"
ok "srv2 refuses a write: $refusal"

# --- pgpass ------------------------------------------------------------
step "pgpass: the counters' string naming both servers, its password in .pgpass"
both="host=127.0.0.1,127.0.0.1 port=$port1,$port2 dbname=prokat user=kassa1 target_session_attrs=read-write $tls"
grep -q -e "+prokat_kassa" srv2/pg_hba.conf || die "srv2's pg_hba.conf lacks the counters' line"
ok "srv2's pg_hba.conf, copied, has the counters' line"
rented=2
for first in "srv1:5432:prokat:kassa1:…" "srv:*:prokat:kassa1:…"; do
  recipe "$first" | shop > kassa.pgpass
  counter "$both" <<< "3 1 1" > rent.out 2>&1 || die ".pgpass $(tr '\n' ' ' < kassa.pgpass): $(cat rent.out)"
  rented=$((rented + 1))
  want ".pgpass from \"$first\": a rental on srv1" "$rented" "$(admin1 -d prokat -c "SELECT count_rent FROM texnika")"
done
# srv1 gone and srv2 promoted: the same string and file find srv2, by
# its own line (the first form) and by the "*" line.
as_owner "$bin/pg_ctl" -D srv1 -m fast stop > /dev/null
admin2 -c "SELECT pg_promote()" > /dev/null
want "srv2 promoted: $recovery" f "$(admin2 -c "$recovery")"
# srv1's line alone is not enough now: the password is looked up for the
# server being connected to.
recipe "srv1:5432:prokat:kassa1:…" | shop | head -n 1 > kassa.pgpass
set +e
alone=$(counter "$both" <<< "2" 2>&1)
status=$?
set -e
[[ $status != 0 && $alone == *"сервер требует пароль"* ]] || die "srv1's line alone took srv2 (status $status): $alone"
ok "srv1's line alone, srv2 asks for a password: status $status"
for first in "srv:*:prokat:kassa1:…" "srv1:5432:prokat:kassa1:…"; do
  recipe "$first" | shop > kassa.pgpass
  counter "$both" <<< "3 1 1" > rent.out 2>&1 || die "the counter on srv2, .pgpass from \"$first\": $(cat rent.out)"
  rented=$((rented + 1))
  want ".pgpass from \"$first\": a rental on srv2" "$rented" "$(admin2 -d prokat -c "SELECT count_rent FROM texnika")"
done

printf '\nall recipes done\n'

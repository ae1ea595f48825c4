# The benches' link between a client and a server, sourced by them:
# three network namespaces, a client's, a server's and the network's. The
# client's veth end is on a bridge of its own in the network's namespace
# with a tap device A; a tap device B is on a second bridge with the
# server's veth end; vde_switch (a hub) on A and wirefilter between the
# switch and B delay every frame by some ms, in each direction. The link
# can be black-holed by an nftables table in the network's namespace
# whose bridge forward chain drops every frame.
#
#   netns_up PREFIX SERVER_IP CLIENT_IP WORK   makes them (a /24 each);
#                            the namespaces are PREFIX-cli, PREFIX-srv
#                            and PREFIX-net, left in cli, srv and net
#   netns_delay MS           (re)starts wirefilter with MS ms each way
#   netns_cut, netns_mend    the black hole on, and off again
#   netns_rtt HOST           the median (min-max) of ten TCP connects to
#                            HOST:5432 from the client's namespace
#   netns_down               stops the switch and the filter, removes
#                            the namespaces (safe to call more than once)
#
# Needs ip, vde_switch, wirefilter and python3 (nft for the cut); run as
# root.

netns_up() {
    local p=$1
    netns_work=$4
    net=$p-net cli=$p-cli srv=$p-srv
    local ns
    for ns in "$net" "$cli" "$srv"; do
        ip netns add "$ns"
        ip -n "$ns" link set lo up
    done
    ip link add "${p}c" netns "$cli" type veth peer name "${p}cn" netns "$net"
    ip link add "${p}s" netns "$srv" type veth peer name "${p}sn" netns "$net"
    ip -n "$net" link add brc type bridge
    ip -n "$net" link add brn type bridge
    ip -n "$net" tuntap add dev tapa mode tap
    ip -n "$net" tuntap add dev tapb mode tap
    ip -n "$net" link set "${p}cn" master brc
    ip -n "$net" link set tapa master brc
    ip -n "$net" link set "${p}sn" master brn
    ip -n "$net" link set tapb master brn
    local dev
    for dev in brc brn tapa tapb "${p}cn" "${p}sn"; do ip -n "$net" link set "$dev" up; done
    ip -n "$cli" addr add "$3/24" dev "${p}c"
    ip -n "$cli" link set "${p}c" up
    ip -n "$srv" addr add "$2/24" dev "${p}s"
    ip -n "$srv" link set "${p}s" up
    ip netns exec "$net" vde_switch --daemon --hub --tap tapa --sock "$netns_work/switch" \
        --pidfile "$netns_work/switch.pid" < /dev/null > "$netns_work/switch.log" 2>&1
    for _ in $(seq 50); do [[ -S $netns_work/switch/ctl ]] && break; sleep 0.1; done
}

netns_stop_filter() {
    [[ -f $netns_work/wirefilter.pid ]] && kill -- "-$(cat "$netns_work/wirefilter.pid")" 2> /dev/null || true
    rm -f "$netns_work/wirefilter.pid"
}

# The pipeline's shell leads a session and a process group of its own,
# which netns_stop_filter stops whole.
netns_delay() {
    netns_stop_filter
    ip netns exec "$net" setsid -f sh -c "echo \$\$ > '$netns_work/wirefilter.pid'; sleep infinity | wirefilter -v '$netns_work/switch:tap://tapb' -d $1" \
        < /dev/null > "$netns_work/wirefilter.log" 2>&1
    for _ in $(seq 50); do [[ -s $netns_work/wirefilter.pid ]] && break; sleep 0.1; done
    sleep 0.5
}

netns_cut() {
    ip netns exec "$net" nft 'add table bridge cut; add chain bridge cut forward { type filter hook forward priority 0; policy drop; }'
}

netns_mend() { ip netns exec "$net" nft delete table bridge cut; }

netns_rtt() {
    ip netns exec "$cli" python3 - "$1" << 'EOF'
import socket, sys, time
ts = []
for i in range(10):
    t0 = time.monotonic()
    c = socket.create_connection((sys.argv[1], 5432), timeout=10)
    ts.append((time.monotonic() - t0) * 1000)
    c.close()
ts.sort()
print("%.1f ms (%.1f-%.1f)" % (ts[len(ts) // 2], ts[0], ts[-1]))
EOF
}

netns_down() {
    [[ -n ${netns_work:-} ]] || return 0
    netns_stop_filter
    [[ -f $netns_work/switch.pid ]] && kill "$(cat "$netns_work/switch.pid")" 2> /dev/null || true
    sleep 0.2
    local ns
    for ns in "$cli" "$srv" "$net"; do ip netns del "$ns" 2> /dev/null || true; done
}

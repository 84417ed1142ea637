#!/usr/bin/env bash
# The package on a real systemd: boots a Debian 12 container (systemd-nspawn, its own network
# namespace, /dev/net/tun given to it), installs the Debian package of the build folder $1 (packed
# with cpack $2) with its maintainer scripts, and checks in one pass what only a booted system
# shows: socket activation, the restart of a killed helper, the stop with a tunnel up, a power cut
# and the next boot, the package's files after install and purge, polkit and logind, the sandbox
# of the helper's unit, the self-update, and the tests that need a live systemd. The vendor test
# server runs beside the container, in a network namespace of its own joined to the container's by
# a virtual cable; the command-line client drives the helper from inside (a drop-in of the
# throw-away container's unit admits it, as the demo's helper does).
#
# Exits 77 (skipped) with the reason, loudly, only where this machine cannot boot a container.
set -euo pipefail

build=$(cd "$1" && pwd)
cpack=$2
here=$(cd "$(dirname "$0")" && pwd)
unit=com.ostrelle.PathmoorHelper
app=/usr/local/lib/RavelockPathmoor.app
group=pathmoor-client
stop_timeout=20 # the unit's TimeoutStopSec
client_ns=pm-boot-c-$$
server_ns=pm-boot-s-$$
began=$SECONDS

skip() {
    printf '\n%s\n*** SKIPPED: the booted systemd tier does not run on this machine:\n*** %s\n%s\n\n' \
        "****************************************************************" "$*" \
        "****************************************************************" >&2
    exit 77
}

[ "$(id -u)" = 0 ] || skip "it needs root (namespaces, mounts, a container)"
for tool in systemd-nspawn mmdebstrap nsenter; do
    command -v "$tool" >/dev/null || skip "no $tool (scripts/packages/booted.txt names its package)"
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun to give the container"

work=$(mktemp -d /tmp/pathmoor-booted.XXXXXX)
share=$work/share # the container's /pathmoor/share
mkdir -p "$share" "$work/upper" "$work/overlay-work" "$work/root"
nspawn_pid=
leader=

stop_container() {
    if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
        kill -KILL "$leader" 2>/dev/null || true # the container's init: the whole container goes
    fi
    if [ -n "$nspawn_pid" ]; then
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    nspawn_pid=""
    leader=""
}
cleanup() {
    stop_container
    [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    mountpoint -q "$work/root" && umount "$work/root"
    ip netns del "$client_ns" 2>/dev/null || true
    ip netns del "$server_ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # SECONDS COMMAND...: until COMMAND succeeds
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# --- Checks: each prints its verdict; the tier goes on after a failure and fails at the end.
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { # NAME COMMAND...
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

# --- The container.
inside() { nsenter -t "$leader" -m -u -i -n -p -- "$@"; }

container_init() { # the container's init: the child of systemd-nspawn that runs systemd
    local child
    for child in $(pgrep -P "$nspawn_pid"); do
        [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && echo "$child" && return 0
    done
    return 1
}
boot() { # 0 when up and running, 1 when booted but not running, 2 when no container came up
    # A host's init has every capability; nspawn withholds some from a container by default:
    # those of the network (the container's namespace is its own) and the one with which the
    # helper opens a peer's mapped files.
    # The container keeps its own resolver file: the one the helper changes and restores.
    systemd-nspawn --quiet -D "$work/root" --register=no --keep-unit --boot --console=pipe \
        --capability=CAP_NET_ADMIN,CAP_CHECKPOINT_RESTORE --resolv-conf=off \
        --network-namespace-path="/run/netns/$client_ns" --bind=/dev/net/tun \
        --bind-ro="$build:/pathmoor/build" --bind="$share:/pathmoor/share" \
        </dev/null >>"$work/console.log" 2>&1 &
    nspawn_pid=$!
    wait_for 30 container_init || return 2
    leader=$(container_init)
    # systemctl reaches the manager once its private socket is there.
    wait_for 30 test -S "/proc/$leader/root/run/systemd/private" || return 1
    local state
    state=$(timeout 60 nsenter -t "$leader" -m -u -i -n -p -- systemctl is-system-running --wait) || true
    [ "$state" = running ] || {
        echo "the container came up ${state:-unreachable}:"
        inside systemctl --failed --no-legend
        return 1
    }
}

# What the helper changes in the client host: its resolver file (bytes, mode, owner), its routes
# and rules.
host_state() {
    inside sh -c 'stat -c "%a %U %F" /etc/resolv.conf; cat /etc/resolv.conf
              ip -4 route show table all; ip -6 route show table all | grep -v "^local fe80\|^fe80"
              ip rule show'
}
host_restored() {
    local now
    now=$(host_state)
    [ "$now" = "$before" ] || { diff <(echo "$before") <(echo "$now"); return 1; }
}

# --- The client host's network: the container's namespace, a cable to the server's namespace.
# Made again for each boot: a reboot starts with the kernel's network state new.
client_network() {
    ip netns del "$client_ns" 2>/dev/null || true
    ip netns add "$client_ns"
    ip link add pmboot0 netns "$client_ns" type veth peer name pmboot1 netns "$server_ns"
    ip -n "$client_ns" addr add 198.18.9.2/30 dev pmboot0
    ip -n "$server_ns" addr add 198.18.9.1/30 dev pmboot1
    ip -n "$client_ns" link set pmboot0 up
    ip -n "$server_ns" link set pmboot1 up
    ip -n "$client_ns" route add default via 198.18.9.1
}
ip netns add "$server_ns"
ip -n "$server_ns" link set lo up
client_network

# --- The package, the root, the server's certificate.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
cp "$work"/out/*.deb "$share/package.deb"
root=$("$here/ContainerRoot.sh" "$build")
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$work/ca.key" -out "$share/ca.pem" -subj "/CN=Pathmoor Booted CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=198.18.9.1" 2>/dev/null
printf 'subjectAltName=IP:198.18.9.1\nextendedKeyUsage=serverAuth\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$share/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
"$build/tests/servers/ostrelle_test_server" --netns "$server_ns" \
    --cert "$work/server.pem" --key "$work/server.key" --user alice --password 'correct horse' \
    --client-ip 10.213.0.2 --server-ip 10.213.0.1 --dns 10.213.0.53 \
    --route 10.213.0.0/255.255.255.0 --route 0.0.0.0/0.0.0.0 \
    --event-log "$work/server-events.log" >"$work/server.out" 2>&1 &
server_pid=$!
wait_for 10 grep -q LISTENING "$work/server-events.log"
printf 'remote 198.18.9.1\nwebport 443\n' >"$share/config.conf"

boot || {
    status=$?
    tail -n 20 "$work/console.log"
    ((status == 2)) && skip "systemd-nspawn started no container here (its output is above)"
    echo "FAIL: the container booted but systemd is not running"
    exit 1
}
echo "booted in $((SECONDS - began)) s"

ctl() { inside /pathmoor/build/app/cli/pathmoorctl "$@"; }
connect() { # starts the client's connection in the background; true once it is up
    : >"$share/client.out"
    # nsenter itself in the background (not `inside`, whose subshell would stand between).
    nsenter -t "$leader" -m -u -i -n -p -- /pathmoor/build/app/cli/pathmoorctl connect \
        /pathmoor/share/config.conf --user alice --password 'correct horse' \
        --ca /pathmoor/share/ca.pem >"$share/client.out" 2>&1 &
    client_pid=$!
    wait_for 30 grep -q '^connected' "$share/client.out" ||
        { cat "$share/client.out"; inside journalctl -u "$unit" --no-pager | tail -n 30; return 1; }
}
tunnel_up() {
    inside grep -qx 'nameserver 10.213.0.53' /etc/resolv.conf && inside ip -o link show | grep -q utun &&
        inside ping -c 1 -W 2 10.213.0.1 >/dev/null
}
helper_pid() { inside systemctl show -p MainPID --value "$unit.service"; }
end_client() { # the client program is nsenter's child
    # shellcheck disable=SC2046 # one process id a word
    kill $(pgrep -P "$client_pid") "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
}

# --- The package and its maintainer scripts.
before=$(host_state)
check "dpkg -i installs the package and its scripts start listening on the socket" \
    inside sh -c "dpkg -i /pathmoor/share/package.deb >/dev/null && systemctl is-enabled --quiet $unit.socket &&
              systemctl is-active --quiet $unit.socket && ! systemctl is-active --quiet $unit.service"
if inside getent group "$group" >/dev/null; then
    check "the application is set-gid to the package's group $group" \
        inside sh -c "[ \"\$(stat -c '%G %A' $app/Contents/MacOS/ravelock-pathmoor)\" = '$group -rwxr-sr-x' ]"
else
    echo "NOTE: the package makes no group $group yet; only the application's presence is checked"
    check "the application is installed" inside test -x "$app/Contents/MacOS/ravelock-pathmoor"
fi
score=$(inside systemd-analyze security --offline=yes "/etc/systemd/system/$unit.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security of the installed unit: ${score:-none}"
check "the installed unit's exposure is 5.0 or lower" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 5.0) }'

# Development client: only this throw-away container's helper admits pathmoorctl, which runs as
# root here and so connects with root's group, not the application's.
inside mkdir -p "/etc/systemd/system/$unit.service.d"
printf '[Service]\nExecStart=\nExecStart=/usr/local/libexec/%s --client-group root --allow-client '"'"'identifier "com.ostrelle.pathmoorctl"'"'"'\n' \
    "$unit" | inside tee "/etc/systemd/system/$unit.service.d/pathmoorctl.conf" >/dev/null
inside systemctl daemon-reload

# --- Socket activation, connect, restart after a kill.
answers_ping() { [ "$(ctl ping 2>/dev/null)" = '{"output":"pong","status":"OK"}' ]; }
first_contact() { answers_ping && inside systemctl is-active --quiet "$unit.service"; }
check "the first contact starts the helper through its socket unit" first_contact
connected_with_tunnel() {
    connect && tunnel_up || {
        inside sh -c 'cat /etc/resolv.conf; ip -br link; ip route; ping -c 1 -W 2 10.213.0.1'
        tail -n 5 "$share/client.out"
        inside journalctl -u "$unit.service" --no-pager -n 15
        return 1
    }
}
check "a connection brings the tunnel, its routes and DNS up, under the sandbox" connected_with_tunnel
killed=$(helper_pid)
inside systemctl kill --signal=KILL --kill-whom=main "$unit.service"
restarted_and_restored() {
    local pid
    pid=$(helper_pid)
    [ "$pid" != 0 ] && [ "$pid" != "$killed" ] && host_restored >/dev/null
}
check "a killed helper is started again and puts the host back" wait_for 15 restarted_and_restored
end_client

# --- systemctl stop with a tunnel up and the client connected.
check "the client connects again" connected_with_tunnel
stop_began=$(date +%s%N)
inside systemctl stop "$unit.service"
stop_took=$((($(date +%s%N) - stop_began) / 1000000))
echo "systemctl stop with a tunnel up took ${stop_took} ms"
stopped_by_itself() {
    [ "$(inside systemctl show -p Result --value "$unit.service")" = success ] &&
        ((stop_took < stop_timeout * 1000))
}
check "systemctl stop ends the helper by itself (no kill) within the stop timeout" stopped_by_itself
check "after the stop the resolver file is byte for byte and the routes as before" host_restored
end_client

# --- OpenVPN under its account: the helper adds the account with useradd and runs Debian's
# openvpn (installed as its OpenVPN program) as that account, keeping only CAP_NET_ADMIN. The
# program waits for its client's hold release, as long as the client holds its channel.
PATHMOOR_ROOT="$work/root" "$here/../../scripts/install-openvpn" "$build" >/dev/null
openvpn_configuration=$(printf 'client\ndev tun\nremote 198.18.9.1 1194 udp\nnobind\nauth-user-pass\nverb 3\n<ca>\n%s\n</ca>\n' \
    "$(cat "$share/ca.pem")" | awk '{ printf "%s\\n", $0 }')
nsenter -t "$leader" -m -u -i -n -p -- /pathmoor/build/app/cli/pathmoorctl --hold startOpenVPN \
    "{\"configuration\":\"$openvpn_configuration\",\"configDir\":\"\",\"fileData\":{},\"version\":\"2.5\",\"guiVersion\":\"1\"}" \
    >"$share/openvpn.out" 2>&1 &
openvpn_client=$!
openvpn_as_account() { # the container's OpenVPN program runs as the account, with CAP_NET_ADMIN only
    local uid program
    uid=$(inside getent passwd _tolvane | cut -d: -f3)
    [ -n "$uid" ] || return 1
    for program in $(pgrep -x tolvane_openvpn); do
        [ "$(readlink "/proc/$program/ns/pid")" = "$(readlink "/proc/$leader/ns/pid")" ] || continue
        awk -v uid="$uid" '/^Uid:/ { ids = ($2 == uid && $3 == uid && $4 == uid && $5 == uid) }
                          /^CapEff:/ { caps = ($2 == "0000000000001000") }
                          END { exit !(ids && caps) }' "/proc/$program/status" && return 0
    done
    return 1
}
openvpn_started() {
    wait_for 20 openvpn_as_account || {
        cat "$share/openvpn.out"
        inside journalctl -u "$unit.service" --no-pager -n 15
        return 1
    }
}
check "the helper adds the OpenVPN account and runs openvpn as it, with CAP_NET_ADMIN only" \
    openvpn_started
# shellcheck disable=SC2046 # one process id a word
kill $(pgrep -P "$openvpn_client") 2>/dev/null || true
wait "$openvpn_client" 2>/dev/null || true
openvpn_gone() { ! openvpn_as_account; }
openvpn_ended() {
    wait_for 15 openvpn_gone || {
        cat "$share/openvpn.out"
        inside journalctl -u "$unit.service" --no-pager -n 15
        return 1
    }
}
check "the OpenVPN program ends with its client's channel" openvpn_ended

# --- A power cut with a tunnel up, then the next boot.
check "the tunnel is up before the power cut" connected_with_tunnel
stop_container
end_client
client_network
boot || { fail "the container boots again after the power cut"; echo "$passed passed, $failed failed"; exit 1; }
restored_before_applications() {
    local socket basic
    socket=$(inside systemctl show -p ActiveEnterTimestampMonotonic --value "$unit.socket")
    basic=$(inside systemctl show -p ActiveEnterTimestampMonotonic --value basic.target)
    host_restored && ((socket > 0 && socket < basic))
}
check "at the next boot the host is put back before the socket listens, before any application" \
    restored_before_applications

# --- polkit asks logind: a process in an active session and one in none get different answers.
# (systemd-run's command line is unit syntax: "$$" stands for "$".)
in_session_answer=$(inside systemd-run --quiet --wait --pipe -p PAMName=login -p User=pmuser \
    -E XDG_SEAT=seat0 /bin/sh -c \
    'pkcheck --action-id com.quillfen.Tolvane.performAdminAction --process $$$$ >&2; echo $$?')
outside_answer=$(inside setpriv --reuid=pmuser --regid=pmuser --clear-groups /bin/sh -c \
    'pkcheck --action-id com.quillfen.Tolvane.performAdminAction --process $$ >&2; echo $?')
echo "pkcheck of the administrator right: in an active session $in_session_answer, outside any $outside_answer"
check "polkit asks for authentication in an active session and refuses outside any session" \
    test "$in_session_answer" = 2 -a "$outside_answer" = 1

# --- The tests that need a live systemd.
live_test() { # LOG PROGRAM FILTER [VARIABLE=VALUE...]: passes, and did not skip
    local log=$work/$1 program=$2 filter=$3
    shift 3
    inside env "$@" "/pathmoor/build/tests/$program" --gtest_filter="$filter" >"$log" 2>&1
    grep -q '^\[  PASSED  \] 1 test' "$log" && ! grep -q SKIPPED "$log" || { cat "$log"; return 1; }
}
check "the backup units' live test passes against this systemd" \
    live_test backup.log helper_tests 'QFSystemdBackupControlLiveTest.*'
inside systemctl start systemd-resolved.service
inside ip tuntap add utun7 mode tun
inside ip link set utun7 up
check "the resolver backend's live test passes against this systemd-resolved" \
    live_test resolved.log framework_tests 'QFResolvedBackend.ALiveServiceHoldsAndForgetsTheLink' \
    PATHMOOR_LIVE_RESOLVECTL=/usr/bin/resolvectl
inside ip link del utun7
inside systemctl stop systemd-resolved.service

# --- The self-update: the helper starts the application's copy, which installs the helper anew.
old_start=$(inside systemctl show -p ExecMainStartTimestampMonotonic --value "$unit.service")
ctl updateHelper "{\"appBundlePath\":\"$app\"}" >/dev/null || true
replaced() {
    answers_ping &&
        [ "$(inside systemctl show -p ExecMainStartTimestampMonotonic --value "$unit.service")" != "$old_start" ]
}
check "the self-update replaces the helper, which then answers again" wait_for 60 replaced

# --- Purge.
inside rm -rf "/etc/systemd/system/$unit.service.d"
purged() {
    inside dpkg --purge ravelock-pathmoor >/dev/null && inside test ! -e "$app" &&
        inside test ! -e "/usr/local/libexec/$unit" && inside test ! -e "/etc/systemd/system/$unit.socket" &&
        inside test ! -e /usr/local/share/ostrelle-pathmoor &&
        ! inside getent group "$group" >/dev/null && ! inside systemctl is-active --quiet "$unit.socket"
}
check "dpkg --purge removes the application, the helper, its files folder and the package's group" purged

failures=$(inside systemctl --failed --no-legend --plain | grep -v '^$' || true)
check "no unit failed in the container" test -z "$failures"
[ -z "$failures" ] || echo "$failures"

echo "booted tier: $((SECONDS - began)) s"
echo "$passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# The package on a real systemd: boots a Debian 12 container (systemd-nspawn, its own network
# namespace, /dev/net/tun given to it), installs the Debian package of the build folder $1 (packed
# with cpack $2) with apt, as an administrator does, and checks in one pass what only a booted
# system shows: the installed set-group-ID application admitted by the helper that systemd starts on
# its socket with the installed start line, and its first start keeping the administrator's settings;
# clients the helper must refuse; a secure setting written through the sandboxed helper with a
# real authorization; a tunnel under the sandbox, the restart of a killed helper, the stop with a
# tunnel up, a power cut whose network namespace outlives it and the next boot; an OpenVPN
# connection from the package's own files (the distribution's openvpn, run as the account the
# helper makes), polkit and logind, the unit's sandbox, the tests that need a live systemd, a
# helper that dpkg owns left alone by the application's and the helper's own install paths, an
# upgrade with a tunnel up to a package whose settings are newer, which keeps every value and says
# when the new helper takes over; settings the helper takes only from a file of root's own; the
# purge, which takes the accounts the package made and leaves
# those that were there before; and the self-update of a helper the application installed itself. The vendor test server runs beside the container, in a network
# namespace of its own joined to the container's by a virtual cable. The command-line client
# drives the helper from inside as the unprivileged user pmuser: a copy signed as the application
# and installed set-group-ID to the client group, which the installed helper admits as it admits
# the application.
#
# Exits 77 (skipped) with the reason, loudly, only where this machine cannot boot a container at
# all: not root, no systemd-nspawn, no TUN device to give it, no root to boot and no way to make
# one. Every other failure fails.
set -euo pipefail

build=$(cd "$1" && pwd)
cpack=$2
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
unit=com.ostrelle.PathmoorHelper
package=ravelock-pathmoor
app=/usr/lib/RavelockPathmoor.app
program=$app/Contents/MacOS/ravelock-pathmoor
files=/var/lib/ostrelle-pathmoor
client=/opt/pathmoor-test/pathmoorctl # the command-line client, signed as the application
group=pathmoor-client
stop_timeout=20 # the unit's TimeoutStopSec
client_ns=pm-boot-c-$$
server_ns=pm-boot-s-$$
began=$SECONDS

skip() {
    printf '\n%s\n*** SKIPPED: the booted systemd tier does not run on this machine: %s\n%s\n\n' \
        "****************************************************************" "$*" \
        "****************************************************************" >&2
    exit 77
}

[ "$(id -u)" = 0 ] || skip "it needs root (namespaces, mounts, a container)"
for tool in systemd-nspawn nsenter; do
    command -v "$tool" >/dev/null || skip "no $tool (scripts/packages/booted.txt names its package)"
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun to give the container"

work=$(mktemp -d /tmp/pathmoor-booted.XXXXXX)
share=$work/share # the container's /pathmoor/share
mkdir -p "$share" "$work/upper" "$work/overlay-work" "$work/root"
# The container's TUN device as Debian's udev makes it, open to all (this host's own may be root's
# alone), without changing the host's: a node of the same device in the test's folder.
mknod -m 0666 "$work/tun" c 10 200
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
    [ -n "${openvpn_server_pid:-}" ] && kill "$openvpn_server_pid" 2>/dev/null &&
        wait "$openvpn_server_pid" 2>/dev/null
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
finish() {
    echo "booted tier: $((SECONDS - began)) s"
    echo "$passed passed, $failed failed"
    ((failed == 0))
    exit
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
container_started_or_ended() { container_init || ! kill -0 "$nspawn_pid" 2>/dev/null; }
boot() { # true once systemd runs in the container; the console's end and false otherwise
    # A host's init has every capability; nspawn withholds some from a container by default:
    # those of the network (the container's namespace is its own) and the one with which the
    # helper opens a peer's mapped files.
    # The container keeps its own resolver file: the one the helper changes and restores.
    systemd-nspawn --quiet -D "$work/root" --register=no --keep-unit --boot --console=pipe \
        --capability=CAP_NET_ADMIN,CAP_CHECKPOINT_RESTORE --resolv-conf=off \
        --network-namespace-path="/run/netns/$client_ns" --bind="$work/tun:/dev/net/tun" \
        --bind-ro="$build:/pathmoor/build" --bind="$share:/pathmoor/share" \
        </dev/null >>"$work/console.log" 2>&1 &
    nspawn_pid=$!
    # systemd-nspawn that ends at once (a refused option, a root it cannot boot) fails here, at
    # once, rather than after the wait.
    wait_for 30 container_started_or_ended
    leader=$(container_init) || {
        echo "no container came up; systemd-nspawn says:"
        tail -n 20 "$work/console.log"
        return 1
    }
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

# What the helper changes in the client host: its resolver file (bytes, mode, owner), its links,
# addresses, routes and rules.
host_state() {
    inside sh -c 'stat -c "%a %U %F" /etc/resolv.conf; cat /etc/resolv.conf
              ip -br link; ip -br addr
              ip -4 route show table all; ip -6 route show table all | grep -v "^local fe80\|^fe80"
              ip -4 rule show; ip -6 rule show'
}
host_restored() {
    local now
    now=$(host_state)
    [ "$now" = "$before" ] || { diff <(echo "$before") <(echo "$now"); return 1; }
}

# --- The client host's network: the container's namespace, a cable to the server's namespace.
# Made once: it outlives the container's power cut, as a namespace or a container's own network
# outlives a boot.
ip netns add "$server_ns"
ip -n "$server_ns" link set lo up
ip netns add "$client_ns"
ip link add pmboot0 netns "$client_ns" type veth peer name pmboot1 netns "$server_ns"
ip -n "$client_ns" addr add 198.18.9.2/30 dev pmboot0
ip -n "$server_ns" addr add 198.18.9.1/30 dev pmboot1
ip -n "$client_ns" link set pmboot0 up
ip -n "$server_ns" link set pmboot1 up
ip -n "$client_ns" route add default via 198.18.9.1

# --- The packages (the project's version, and a later one for the upgrade), the root, the
# server's certificate.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
later=$version+booted1
codesign=$build/tools/codesign/pathmoor-codesign
# The later package ships settings of a newer "Version" with a key of its own, signed again with
# the build's identity (the settings, then the application folder), as its build would sign them.
repack_with_newer_settings() { # DEB
    local unpacked=$work/repack
    local resources=$unpacked$app/Contents/Resources
    rm -rf "$unpacked"
    dpkg-deb -R "$1" "$unpacked"
    sed -i -e 's|<integer>1</integer>|<integer>2</integer>|' \
        -e 's|^</dict>|\t<key>NewInTheUpgrade</key>\n\t<string>added</string>\n</dict>|' \
        "$resources/TolvaneTools.plist"
    "$codesign" sign --identity "$build/codesign" --identifier com.ostrelle.TolvaneTools \
        --version 1301 "$resources/TolvaneTools.plist" >/dev/null
    "$codesign" sign --identity "$build/codesign" --identifier com.ostrelle.OstrellePathmoor \
        --version 1301 --info "$unpacked$app/Contents/Info.plist" "$unpacked$app" >/dev/null
    (cd "$unpacked" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum) >"$unpacked/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zgzip -b "$unpacked" "$1" >/dev/null
}
for packed in "$version" "$later"; do
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_COMPONENTS_ALL=main \
        -D CPACK_DEBIAN_PACKAGE_VERSION="$packed" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
        >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
    cp "$work/out/${package}_${packed}"_*.deb "$share/package-$packed.deb"
done
repack_with_newer_settings "$share/package-$later.deb"
root_status=0
root=$("$here/ContainerRoot.sh" "$build" "$cpack" 2>"$work/root.log") || root_status=$?
((root_status != 77)) || skip "$(tail -n 1 "$work/root.log")"
((root_status == 0)) || { cat "$work/root.log"; echo "FAIL: the container root was not made"; exit 1; }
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
# Debian's openvpn as the OpenVPN server, beside the vendor server, with the same certificate.
mkdir -p "$work/openvpn-server"
cat >"$work/openvpn-server/check.sh" <<'CHECK'
#!/bin/sh
[ "$(sed -n 1p "$1")" = alice ] && [ "$(sed -n 2p "$1")" = 'correct horse' ]
CHECK
chmod 0700 "$work/openvpn-server/check.sh"
cat >"$work/openvpn-server/server.conf" <<SERVER
dev tun
proto udp
local 198.18.9.1
port 1194
topology subnet
server 10.215.0.0 255.255.255.0
ca $share/ca.pem
cert $work/server.pem
key $work/server.key
dh none
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify $work/openvpn-server/check.sh via-file
verb 3
log $work/openvpn-server/server.log
SERVER
ip netns exec "$server_ns" openvpn --cd "$work/openvpn-server" --config server.conf &
openvpn_server_pid=$!
wait_for 15 grep -q 'Initialization Sequence Completed' "$work/openvpn-server/server.log" ||
    { cat "$work/openvpn-server/server.log"; echo "FAIL: the OpenVPN server did not start"; exit 1; }
printf 'client\ndev tun\nproto udp\nremote 198.18.9.1 1194\nnobind\nauth-user-pass\nverb 3\n<ca>\n%s\n</ca>\n' \
    "$(cat "$share/ca.pem")" >"$share/openvpn.conf"

boot || { echo "FAIL: the container does not boot"; exit 1; }
echo "booted in $((SECONDS - began)) s"

helper_pid() { inside systemctl show -p MainPID --value "$unit.service"; }
helper_log() { inside journalctl -u "$unit.service" --no-pager -n "${1:-15}"; }
dpkg_view_true() { # dpkg's files as it laid them down
    local changed
    changed=$(inside dpkg --verify "$package")
    [ -z "$changed" ] || { echo "dpkg --verify: $changed"; return 1; }
}

# --- The package and its maintainer scripts.
before=$(host_state)
apt_install() { # PACKAGE-FILE: as an administrator installs a package file; its output in $work/apt.log
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$1" \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; return 1; }
}
installed_and_listening() {
    apt_install "/pathmoor/share/package-$version.deb" &&
        inside sh -c "systemctl is-enabled --quiet $unit.socket && systemctl is-active --quiet $unit.socket &&
                      ! systemctl is-active --quiet $unit.service"
}
check "apt installs the package and its scripts start listening on the socket" installed_and_listening
check "the application is set-gid to the package's group $group" \
    inside sh -c "getent group $group >/dev/null && [ \"\$(stat -c '%G %A' $program)\" = '$group -rwxr-sr-x' ]"
check "the helper files are made, root's, as the helper demands them" \
    inside sh -c "[ \"\$(stat -c '%a %U:%G' $files $files/TolvaneTools.plist)\" = '755 root:root
744 root:root' ]"
score=$(inside systemd-analyze security --offline=yes "/lib/systemd/system/$unit.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security of the installed unit: ${score:-none}"
check "the installed unit's exposure is 5.0 or lower" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 5.0) }'

# --- The installed application, set-group-ID, as the unprivileged user pmuser: its first contact
# starts the helper through the socket, on the installed start line, which admits it. Before it,
# the administrator allows OpenVPN scripts and leaves the settings file at 0644: the start asks
# the helper to install its files again, which puts the mode right and keeps the value.
settings_value() { # KEY: the value element after KEY in the settings file
    inside sed -n "/<key>$1<\/key>/{n;s/^[[:space:]]*//;p}" "$files/TolvaneTools.plist"
}
inside sed -i '/<key>AllowOpenVPNScripts<\/key>/{n;s|<false/>|<true/>|}' "$files/TolvaneTools.plist"
inside chmod 0644 "$files/TolvaneTools.plist"
start_application() {
    inside systemd-run --quiet --unit=pathmoor-application --property=User=pmuser \
        --setenv=HOME=/home/pmuser --setenv=QT_QPA_PLATFORM=offscreen "$program"
}
start_application
application_admitted() {
    local pid
    inside journalctl --no-pager -t ravelock-pathmoor | grep 'connected to the helper' >/dev/null &&
        inside systemctl is-active --quiet "$unit.service" || return 1
    # Started with the client group, which it holds as its saved group.
    pid=$(inside systemctl show -p MainPID --value pathmoor-application)
    inside awk -v gid="$(inside getent group "$group" | cut -d: -f3)" \
        '/^Gid:/ { exit !($4 == gid) }' "/proc/$pid/status"
}
application_connects() {
    wait_for 30 application_admitted || {
        inside journalctl --no-pager -t ravelock-pathmoor -u pathmoor-application | tail -n 15
        helper_log
        return 1
    }
}
check "the installed application connects, as pmuser, to the helper its socket started" application_connects
refused_none() { ! inside journalctl --no-pager -u "$unit.service" | grep 'refused client'; }
check "the helper refused no client" refused_none
settings_repaired_and_kept() {
    [ "$(inside stat -c '%a %U:%G' "$files/TolvaneTools.plist")" = '744 root:root' ] &&
        [ "$(settings_value AllowOpenVPNScripts)" = '<true/>' ]
}
settings_kept_at_start() {
    wait_for 20 settings_repaired_and_kept || {
        inside ls -l "$files"
        inside cat "$files/TolvaneTools.plist"
        helper_log
        return 1
    }
}
check "pmuser's application start puts the settings' mode right and keeps the administrator's value" \
    settings_kept_at_start
inside systemctl stop pathmoor-application

# The command-line client, signed as the application, set-group-ID to its group.
install_client() {
    mkdir -p "$work/root$(dirname "$client")" && cp "$build/app/cli/pathmoorctl" "$work/root$client" &&
        "$build/tools/codesign/pathmoor-codesign" sign --identity "$build/codesign" \
            --identifier com.ostrelle.OstrellePathmoor --version 1301 \
            --info "$source/app/resources/Info.plist" "$work/root$client" >/dev/null &&
        inside chown "root:$group" "$client" && inside chmod 2755 "$client"
}
install_client || { fail "the client is installed set-gid to $group"; finish; }
# The installed helper refuses a client that is not signed, and one signed as the application that
# does not run with the client group (a copy any user can make).
inside cp "$client" /opt/pathmoor-test/unsigned-client
inside chown "root:$group" /opt/pathmoor-test/unsigned-client
inside chmod 2755 /opt/pathmoor-test/unsigned-client
inside cp "$client" /opt/pathmoor-test/signed-without-group
inside cp "$client.sig" /opt/pathmoor-test/signed-without-group.sig
inside chmod 0755 /opt/pathmoor-test/signed-without-group
refusals() { inside journalctl --no-pager -u "$unit.service" | grep -c 'refused client' || true; }
refused() { # PROGRAM: as pmuser it gets no answer, and the helper logs one more refusal
    local said before
    before=$(refusals)
    said=$(inside setpriv --reuid=pmuser --regid=pmuser --clear-groups "$1" ping 2>&1) &&
        { echo "$1 was answered: $said"; return 1; }
    wait_for 10 eval '[ "$(refusals)" -gt "$before" ]' || {
        echo "$1: $said"
        helper_log
        return 1
    }
}
refuses_strangers() {
    refused /opt/pathmoor-test/unsigned-client && refused /opt/pathmoor-test/signed-without-group
}
check "the installed helper refuses an unsigned client and a signed one without the client group" \
    refuses_strangers
# The test's certificate authority is one this client host trusts: a set-group-ID program reads no
# SSL_CERT_FILE, so it goes where OpenSSL looks for the system's roots.
trust_folder=$work/root/usr/lib/ssl/certs
mkdir -p "$trust_folder"
cp "$share/ca.pem" "$trust_folder/$(openssl x509 -hash -noout -in "$share/ca.pem").0"
as_user=(setpriv --reuid=pmuser --regid=pmuser --clear-groups)
ctl() { inside "${as_user[@]}" "$client" "$@"; }
connect() { # starts the client's connection in the background; true once it is up
    : >"$share/client.out"
    # nsenter itself in the background (not `inside`, whose subshell would stand between).
    nsenter -t "$leader" -m -u -i -n -p -- "${as_user[@]}" "$client" connect \
        /pathmoor/share/config.conf --user alice --password 'correct horse' \
        >"$share/client.out" 2>&1 &
    client_pid=$!
    wait_for 30 grep -q '^connected' "$share/client.out" || { cat "$share/client.out"; helper_log 30; return 1; }
}
tunnel_up() {
    inside grep -qx 'nameserver 10.213.0.53' /etc/resolv.conf && inside ip -o link show | grep utun >/dev/null &&
        inside ping -c 1 -W 2 10.213.0.1 >/dev/null
}
end_client() { # the client program is nsenter's child
    # shellcheck disable=SC2046 # one process id a word
    kill $(pgrep -P "$client_pid") "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
}

# --- Connect, restart after a kill.
answers_ping() { [ "$(ctl ping 2>/dev/null)" = '{"output":"pong","status":"OK"}' ]; }

# --- A secure setting written through the sandboxed helper: the client makes an authorization
# that names itself, polkit grants root the administrator right, and the answer is "OK" only once
# the settings file holds the value.
set_secure() { # SETTING VALUE: the helper's answer
    inside "$client" --authorize setSecureGlobalSetting "{\"setting\":\"$1\",\"value\":$2}" 2>&1
}
secure_setting_written() {
    local on= off=
    on=$(set_secure AllowUnsafeCommands 1)
    [ "$on" = '{"status":"OK"}' ] && [ "$(settings_value AllowUnsafeCommands)" = '<true/>' ] &&
        [ "$(settings_value AllowOpenVPNScripts)" = '<true/>' ] &&
        [ "$(inside stat -c '%a %U:%G' "$files/TolvaneTools.plist")" = '744 root:root' ] &&
        off=$(set_secure AllowUnsafeCommands 0) && [ "$off" = '{"status":"OK"}' ] &&
        [ "$(settings_value AllowUnsafeCommands)" = '<false/>' ] || {
        echo "answers: $on / $off"
        inside cat "$files/TolvaneTools.plist"
        helper_log
        return 1
    }
}
check "setSecureGlobalSetting through the sandboxed helper changes the settings file, and only it" \
    secure_setting_written
connected_with_tunnel() {
    connect && tunnel_up || {
        inside sh -c 'cat /etc/resolv.conf; ip -br link; ip route; ping -c 1 -W 2 10.213.0.1'
        tail -n 5 "$share/client.out"
        helper_log
        return 1
    }
}
check "a connection brings the tunnel, its routes and DNS up, under the sandbox" connected_with_tunnel
record_roots_alone() {
    [ "$(inside stat -c '%a %U:%G' "/var/lib/$unit/changes.plist")" = '600 root:root' ]
}
check "the change record, which names the server and its routes, is root's alone to read" \
    record_roots_alone
killed=$(helper_pid)
# A helper that never started has no main process: the checks below then fail on their own.
inside systemctl kill --signal=KILL --kill-whom=main "$unit.service" || true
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
check "after the stop the resolver file, links, addresses, routes and rules are as before" host_restored
end_client

# --- OpenVPN from the package alone: no program put in the helper-files folder; the helper runs the
# distribution's openvpn, which dpkg vouches for, as the account it adds with useradd, keeping
# only CAP_NET_ADMIN. A user's client starts an OpenVPN profile and answers the program's
# management queries, as an application would; the tunnel comes up and carries traffic.
openvpn_client=/opt/pathmoor-test/openvpn-client
install_openvpn_client() {
    cp "$build/tests/servers/openvpn_stand_in_client" "$work/root$openvpn_client" &&
        "$codesign" sign --identity "$build/codesign" --identifier com.ostrelle.OstrellePathmoor \
            --version 1301 --info "$source/app/resources/Info.plist" "$work/root$openvpn_client" \
            >/dev/null &&
        inside chown "root:$group" "$openvpn_client" && inside chmod 2755 "$openvpn_client"
}
openvpn_connect() { # true once the client says it is connected
    : >"$share/openvpn.out"
    nsenter -t "$leader" -m -u -i -n -p -- "${as_user[@]}" "$openvpn_client" \
        /pathmoor/share/openvpn.conf alice 'correct horse' >"$share/openvpn.out" 2>&1 &
    openvpn_client_pid=$!
    wait_for 60 grep -q '^connected' "$share/openvpn.out"
}
openvpn_pids() { # the container's processes named openvpn (its root has no pgrep)
    # shellcheck disable=SC2016 # expanded by the container's shell
    inside sh -c 'for p in /proc/[0-9]*; do
                      [ "$(cat "$p/comm" 2>/dev/null)" = openvpn ] && echo "${p#/proc/}"; done' || true
}
openvpn_as_account() { # the distribution's openvpn runs as the account, with CAP_NET_ADMIN only
    local uid program
    uid=$(inside getent passwd _tolvane | cut -d: -f3)
    [ -n "$uid" ] || return 1
    for program in $(openvpn_pids); do
        [ "$(inside readlink "/proc/$program/exe")" = /usr/sbin/openvpn ] || continue
        inside cat "/proc/$program/status" |
            awk -v uid="$uid" '/^Uid:/ { ids = ($2 == uid && $3 == uid && $4 == uid && $5 == uid) }
                               /^CapEff:/ { caps = ($2 == "0000000000001000") }
                               END { exit !(ids && caps) }' && return 0
    done
    return 1
}
openvpn_programs() { # what runs the container's openvpn programs, as whom, with which capabilities
    local program
    for program in $(openvpn_pids); do
        echo "$program $(inside readlink "/proc/$program/exe")" \
            "$(inside grep -E '^(Uid|CapEff):' "/proc/$program/status" | tr -s '\t\n' '  ')"
    done
}
openvpn_connected_from_the_package() {
    install_openvpn_client && [ -z "$(inside find "$files" -name 'tolvane_openvpn*')" ] &&
        openvpn_connect && openvpn_as_account && inside ping -c 1 -W 2 10.215.0.1 >/dev/null || {
        cat "$share/openvpn.out"
        tail -n 20 "$work/openvpn-server/server.log"
        helper_log
        echo "the account: $(inside getent passwd _tolvane)"
        openvpn_programs
        inside ip -br addr
        inside ip route
        inside ping -c 1 -W 2 10.215.0.1
        return 1
    }
}
check "an OpenVPN profile connects from the package alone: the distribution's openvpn as the account, with CAP_NET_ADMIN only" \
    openvpn_connected_from_the_package
end_openvpn_client() {
    kill -TERM $(pgrep -P "$openvpn_client_pid") 2>/dev/null || true
    wait "$openvpn_client_pid" 2>/dev/null || true
}
end_openvpn_client
openvpn_gone() { ! openvpn_as_account; }
openvpn_ended() {
    wait_for 15 openvpn_gone && grep -q '^disconnected' "$share/openvpn.out" ||
        { cat "$share/openvpn.out"; helper_log; return 1; }
}
check "the OpenVPN program ends with its client's disconnect" openvpn_ended

# --- A power cut with a tunnel up, then the next boot in the same network namespace: what the
# tunnel's device took with it is gone, its blackhole twins and host routes stay until the boot's
# clean-up takes them away, by the record the helper kept of them.
check "the tunnel is up before the power cut" connected_with_tunnel
stop_container
end_client
twins_kept() { ip -n "$client_ns" route show table all | grep '^blackhole'; }
check "the namespace kept the tunnel's blackhole twins through the power cut" twins_kept
boot || { fail "the container boots again after the power cut"; finish; }
restored_before_applications() {
    local socket basic
    socket=$(inside systemctl show -p ActiveEnterTimestampMonotonic --value "$unit.socket")
    basic=$(inside systemctl show -p ActiveEnterTimestampMonotonic --value basic.target)
    host_restored && ((socket > 0 && socket < basic))
}
check "at the next boot routes, addresses, links and the resolver are put back before the socket listens" \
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

# --- A helper that dpkg owns: the application's install and the helper's own uninstall and update
# say what the package manager does instead, and change nothing of dpkg's.
answers_ping || true
owner=$(helper_pid)
still_the_packages() {
    [ "$(helper_pid)" = "$owner" ] && inside systemctl is-active --quiet "$unit.socket" && dpkg_view_true
}
uninstall_left_to_dpkg() {
    local reply
    reply=$(ctl uninstallHelper || true)
    echo "$reply"
    [[ $reply == *'the package manager removes it'* ]] && still_the_packages
}
check "the helper's uninstall leaves dpkg's helper running and its files as dpkg laid them down" \
    uninstall_left_to_dpkg
no_update_copy() { [ -z "$(inside find /tmp -maxdepth 1 -name 'update.*')" ]; }
update_left_to_dpkg() {
    local reply
    reply=$(ctl updateHelper "{\"appBundlePath\":\"$app\"}" || true)
    echo "$reply"
    [[ $reply == *'the package manager updates it'* ]] && still_the_packages && no_update_copy
}
check "the helper's self-update changes nothing of dpkg's and copies nothing" update_left_to_dpkg
install_left_to_dpkg() {
    local said status=0
    said=$(inside "$program" -installHelperTool YES 2>&1) || status=$?
    echo "exit status $status: $said"
    ((status != 0)) && [[ $said == *'the helper was not installed'*'belongs to the package'* ]] &&
        still_the_packages
}
check "the application's helper install refuses dpkg's helper in words and its exit status, and changes nothing" \
    install_left_to_dpkg

# --- An upgrade, with a tunnel up, to a package whose shipped settings are of a newer Version.
# dpkg keeps the settings byte for byte and asks nothing; the running helper keeps serving from its
# old program, the tunnel stays up, and the administrator is told when the new helper takes over
# and how to have it take over at once. Done as told, the next application start runs the new
# helper, whose install adds the newer settings' key and keeps every value written before.
reads_scripts_allowed() {
    [ "$(ctl getSecureGlobalSetting '{"setting":"AllowOpenVPNScripts"}')" = '{"setting":true,"status":"OK"}' ]
}
check "the helper reads the administrator's setting" reads_scripts_allowed
inside cp "$files/TolvaneTools.plist" /root/settings-before-upgrade
check "a tunnel is up before the upgrade" connected_with_tunnel
old_helper=$(helper_pid)
upgraded_with_the_tunnel_up() {
    apt_install "/pathmoor/share/package-$later.deb" &&
        [ "$(inside dpkg-query -W -f '${Version}' "$package")" = "$later" ] &&
        inside cmp -s /root/settings-before-upgrade "$files/TolvaneTools.plist" && tunnel_up &&
        [ "$(helper_pid)" = "$old_helper" ] && dpkg_view_true &&
        grep -q "still running, from its old program" "$work/apt.log" &&
        grep -q "systemctl stop $unit.service" "$work/apt.log" || {
        cat "$work/apt.log"
        return 1
    }
}
check "the upgrade to $later keeps the settings byte for byte and the tunnel up, and says when the new helper takes over" \
    upgraded_with_the_tunnel_up
sed -n '/^ravelock-pathmoor: the helper of version/,/systemctl stop/p' "$work/apt.log"
inside systemctl stop "$unit.service"
end_client
start_application
new_helper_completes_the_settings() {
    local pid
    application_connects && pid=$(helper_pid) && [ "$pid" != "$old_helper" ] &&
        [ "$(inside readlink "/proc/$pid/exe")" = "/usr/libexec/$unit" ] &&
        wait_for 20 eval '[ "$(settings_value Version)" = "<integer>2</integer>" ]' &&
        [ "$(settings_value NewInTheUpgrade)" = '<string>added</string>' ] &&
        [ "$(settings_value AllowOpenVPNScripts)" = '<true/>' ] && reads_scripts_allowed || {
        inside cat "$files/TolvaneTools.plist"
        helper_log
        return 1
    }
}
check "after the stop the upgrade names, the new helper runs, adds the newer settings' key and keeps the administrator's value" \
    new_helper_completes_the_settings
inside systemctl stop pathmoor-application

# --- What a folder that others could write once may have left at the settings' name: a link to a
# file of pmuser's that allows unsafe commands and names backup units, or a FIFO. The helper,
# started anew through its socket, answers at once, takes none of it (the shipped values) and sets
# the item aside; the file the link named stays as pmuser wrote it.
inside cp -p "$files/TolvaneTools.plist" /root/settings-kept
inside sh -c "cat >/home/pmuser/allow.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>AllowUnsafeCommands</key><true/>
<key>BackupServiceUnits</key><array><string>ssh.service</string></array></dict></plist>
PLIST
inside chown pmuser: /home/pmuser/allow.plist
inside cp -p /home/pmuser/allow.plist /root/allow-before
settings_item_not_taken() { # MAKE-ITEM...: run inside with the settings' path last
    inside systemctl stop "$unit.service"
    inside rm -f "$files/TolvaneTools.plist" "$files/TolvaneTools.plist.untrusted"
    inside "$@" "$files/TolvaneTools.plist"
    local answer
    # Bounded: a helper that waits on the item never answers.
    answer=$(inside timeout 30 "${as_user[@]}" "$client" getSecureGlobalSetting \
        '{"setting":"AllowUnsafeCommands"}' 2>&1)
    [ "$answer" = '{"setting":false,"status":"OK"}' ] &&
        inside test -e "$files/TolvaneTools.plist.untrusted" -o -L "$files/TolvaneTools.plist.untrusted" &&
        inside cmp -s /home/pmuser/allow.plist /root/allow-before || {
        echo "answer: $answer"
        inside ls -l "$files"
        helper_log
        return 1
    }
}
check "the helper takes no settings through a link to a user's file, and sets the link aside" \
    settings_item_not_taken ln -s /home/pmuser/allow.plist
check "a FIFO at the settings' name holds up no start: the helper answers the shipped values" \
    settings_item_not_taken mkfifo
inside systemctl stop "$unit.service"
inside rm -f "$files/TolvaneTools.plist.untrusted" /home/pmuser/allow.plist /root/allow-before
inside cp -p /root/settings-kept "$files/TolvaneTools.plist"

# --- The purge: nothing of the package stays, and nothing that was not the package's goes.
inside sh -c "dpkg-query -L $package" >"$work/package-files"
inside mkdir -p /usr/local/lib /var/lib/pathmoor-booted
inside touch /usr/local/lib/pathmoor-booted-marker /var/lib/pathmoor-booted/marker
apt_remove() { # purge|remove
    inside env DEBIAN_FRONTEND=noninteractive apt-get "$1" -y "$package" >"$work/apt.log" 2>&1 ||
        { cat "$work/apt.log"; return 1; }
}
removed_keeping_what_was_made() {
    apt_remove remove && ! inside systemctl is-active --quiet "$unit.socket" &&
        inside test -f "$files/TolvaneTools.plist" && inside getent group "$group" >/dev/null &&
        inside getent passwd _tolvane >/dev/null
}
check "apt remove stops the helper and keeps its settings, group and account for a purge" \
    removed_keeping_what_was_made
purged() {
    apt_remove purge || return 1
    local left
    # Every file the package had, gone; its folders gone unless another package shares them.
    left=$(inside sh -c 'while read -r path; do [ -d "$path" ] || [ ! -e "$path" ] || echo "$path"; done' \
        <"$work/package-files")
    [ -z "$left" ] || { echo "left: $left"; return 1; }
    for made in "$app" /etc/ostrelle-pathmoor "/usr/share/doc/$package" "$files" "/var/lib/$unit" \
                "/run/$unit" "/etc/systemd/system/sockets.target.wants/$unit.socket" \
                "/etc/systemd/system/$unit.socket" /var/lib/systemd/deb-systemd-helper-enabled/$unit.socket.dsh-also; do
        inside test ! -e "$made" -a ! -L "$made" || { echo "left: $made"; return 1; }
    done
    ! inside dpkg-query -W "$package" >/dev/null 2>&1 && ! inside getent group "$group" >/dev/null &&
        ! inside getent passwd _tolvane >/dev/null && ! inside getent group _tolvane >/dev/null &&
        ! inside dpkg-statoverride --list "$program" >/dev/null &&
        ! inside systemctl is-active --quiet "$unit.socket" &&
        inside test -e /usr/local/lib/pathmoor-booted-marker -a -e /var/lib/pathmoor-booted/marker
}
check "apt purge leaves nothing of the package, its helper, its group and account, and no folder of others goes" purged

# --- Accounts that were there before: an administrator made the client group (a system group)
# and the OpenVPN account before installing. The package and its helper use them as they are,
# and the purge leaves both.
inside groupadd --system "$group"
inside useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/bin/false \
    --comment 'made by the administrator' _tolvane
accounts_before=$(inside getent group "$group" _tolvane; inside getent passwd _tolvane)
kept_accounts_they_did_not_make() {
    local used=1
    # dpkg alone this time: the accounts are the maintainer scripts' work, apt's was shown above.
    inside dpkg -i "/pathmoor/share/package-$version.deb" >"$work/apt.log" 2>&1 && install_openvpn_client &&
        openvpn_connect && openvpn_as_account && used=0
    end_openvpn_client
    # The purge runs whatever happened before: what follows needs the package gone.
    inside dpkg --purge "$package" >>"$work/apt.log" 2>&1 && ((used == 0)) &&
        [ "$(inside getent group "$group" _tolvane; inside getent passwd _tolvane)" = "$accounts_before" ] || {
        echo "before: $accounts_before"
        echo "after: $(inside getent group "$group" _tolvane; inside getent passwd _tolvane)"
        cat "$share/openvpn.out"
        return 1
    }
}
check "with the client group and the OpenVPN account made before, the package uses them and its purge leaves them" \
    kept_accounts_they_did_not_make

# --- Only the OpenVPN account's group made before: the helper adds the account into it, and the
# purge removes the account it made and keeps the group (deluser would take it along).
inside userdel _tolvane
inside sh -c 'getent group _tolvane >/dev/null || groupadd --system _tolvane'
group_before=$(inside getent group _tolvane)
kept_the_group_it_did_not_make() {
    local used=1
    inside dpkg -i "/pathmoor/share/package-$version.deb" >"$work/apt.log" 2>&1 && install_openvpn_client &&
        openvpn_connect && openvpn_as_account && used=0
    end_openvpn_client
    inside dpkg --purge "$package" >>"$work/apt.log" 2>&1 && ((used == 0)) &&
        ! inside getent passwd _tolvane >/dev/null &&
        [ "$(inside getent group _tolvane)" = "$group_before" ] || {
        echo "group before: $group_before; after: $(inside getent group _tolvane)"
        echo "account after: $(inside getent passwd _tolvane)"
        cat "$work/apt.log"
        return 1
    }
}
check "with only the OpenVPN account's group made before, the purge removes the account and keeps the group" \
    kept_the_group_it_did_not_make
inside groupdel _tolvane

# --- A client group with a member: pmuser would reach the helper from any program signed as the
# application. The installation stops, naming the member and what to do; done, it goes on.
inside gpasswd --add pmuser "$group" >/dev/null
refused_a_group_with_members() {
    inside dpkg -i "/pathmoor/share/package-$version.deb" >"$work/apt.log" 2>&1 && {
        cat "$work/apt.log"
        return 1
    }
    grep -q "the system group $group has members (pmuser)" "$work/apt.log" &&
        grep -q "gpasswd --delete USER $group" "$work/apt.log" &&
        ! inside dpkg-statoverride --list "$program" >/dev/null || {
        cat "$work/apt.log"
        return 1
    }
    inside gpasswd --delete pmuser "$group" >/dev/null &&
        inside dpkg --configure "$package" >>"$work/apt.log" 2>&1 &&
        inside dpkg-statoverride --list "$program" >/dev/null &&
        inside dpkg --purge "$package" >>"$work/apt.log" 2>&1 || {
        cat "$work/apt.log"
        return 1
    }
}
check "a client group with a member stops the installation in words, which done let it finish" \
    refused_a_group_with_members
inside sh -c "gpasswd --delete pmuser $group >/dev/null 2>&1 || true"

# --- The self-update of a helper the application installed itself (no package): the helper
# starts the application folder's copy, which installs the new helper in its place.
mkdir -p "$work/root/etc/ostrelle-pathmoor"
cp "$build/codesign/anchor.pem" "$work/root/etc/ostrelle-pathmoor/code-signing-anchor.pem"
# The group the administrator made stays; when it did not, its own check has failed already.
inside sh -c "getent group $group >/dev/null || groupadd --system $group"
install_client || { fail "the client is installed set-gid to $group again"; finish; }
local_app=/pathmoor/build/app/RavelockPathmoor.app
local_helper=/usr/local/libexec/$unit
inside "$local_app/Contents/MacOS/pathmoor-install-helper" "$local_app" >/dev/null 2>&1 || true
installed_by_application() { answers_ping && inside test -x "$local_helper"; }
check "the application's installer lays the helper down and it answers" installed_by_application
# The inode alone does not tell the new program: the old one's is free again once the old helper
# has ended, and the file system may give the very number to the new file. A file made later has
# a later change time.
program_identity() { inside stat -c '%i %z' "$local_helper" 2>/dev/null || echo none; }
old_program=$(program_identity)
ctl updateHelper "{\"appBundlePath\":\"$local_app\"}" >/dev/null 2>&1 || true
runs_the_new_program() {
    local pid
    answers_ping || return 1
    pid=$(helper_pid)
    [ "$(program_identity)" != "$old_program" ] &&
        inside cmp -s "$local_helper" "$local_app/Contents/Library/LaunchServices/$unit" &&
        [ "$(inside readlink "/proc/$pid/exe")" = "$local_helper" ]
}
updated() {
    wait_for 60 runs_the_new_program && wait_for 20 no_update_copy || {
        helper_log 30
        inside find /tmp -maxdepth 2 -name 'update.*'
        echo "program before: $old_program; now: $(program_identity)"
        echo "helper $(helper_pid) runs $(inside readlink "/proc/$(helper_pid)/exe")"
        return 1
    }
}
check "the self-update lays down the new program, which then runs and answers, and leaves no copy behind" updated

failures=$(inside systemctl --failed --no-legend --plain | grep -v '^$' || true)
check "no unit failed in the container" test -z "$failures"
[ -z "$failures" ] || echo "$failures"

finish

#!/bin/sh
# Builds the Debian packages from the build folder ($1, with cpack $2), then checks them as Debian
# expects: lintian finds no error, no hardening tag at any level, and every warning it gives is one
# docs/installing.md explains; their control fields (dependencies from dpkg-shlibdeps, libc among them, the
# distribution's openvpn, a real description); their file lists, owners and modes at Debian's
# paths, nothing under /usr/local; the one configuration file; the programs stripped with their
# debug information in the debug package, built with Debian's hardening (fortified calls, the stack
# protector, a read-only relocation table bound at start), and their signatures (with
# pathmoor-codesign, $3) still valid; the copyright and the changelog. Then runs the maintainer
# scripts against a throw-away root, with the tools they call replaced by stubs that record their
# arguments and keep a small account database: the helper files made once and kept across
# upgrades, an upgrade that says when the new helper takes over, a client group that is not a
# system group or a client group with members refused in words, the purge removing what the
# package and its helper made and nothing else (accounts and groups that were there before
# included, and nothing a record that is not root's own file names).
set -eu

BUILD=$1
CPACK=$2
CODESIGN=$3
UNIT=com.ostrelle.PathmoorHelper
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# gzip: the test should stay quick.
"$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$work/out" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/ravelock-pathmoor_*.deb)
dbgsym=$(ls "$work"/out/ravelock-pathmoor-dbgsym_*.deb)
version=$(dpkg-deb -f "$deb" Version)

# lintian: no error, no hardening tag (some are only information); a warning only where the
# installation notes (docs/installing.md) say why it stays.
lintian --no-tag-display-limit --display-info "$deb" "$dbgsym" >"$work/lintian" 2>&1 || true
if grep '^E: ' "$work/lintian"; then
    fail "lintian reports errors"
fi
if grep '^[EWI]: [^:]*: hardening-' "$work/lintian"; then
    fail "lintian finds programs built without Debian's hardening"
fi
for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9.+-]*\).*/\1/p' "$work/lintian" | sort -u); do
    grep -q "\`$tag\`" "$SOURCE/docs/installing.md" || { grep "^W: .*$tag" "$work/lintian"; fail "docs/installing.md does not explain lintian's $tag"; }
done

# Control fields.
dpkg-deb -f "$deb" Package | grep -qx ravelock-pathmoor || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libqt6core6 libqt6network6 libqt6widgets6 libqt6dbus6 libplist3 \
               libssl3 libmnl0 libsystemd0 liblwip0 libarchive13 libsecret-1-0 polkitd pkexec adduser \
               openvpn; do
    echo "$depends" | grep -qw "$package" || fail "Depends lacks $package: $depends"
done
[ "$(dpkg-deb -f "$deb" Description | sed -n '2,$p' | wc -l)" -ge 5 ] || fail "no extended description"
[ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "section"
dpkg-deb -f "$dbgsym" Package | grep -qx ravelock-pathmoor-dbgsym || fail "debug package name"
[ "$(dpkg-deb -f "$dbgsym" Depends)" = "ravelock-pathmoor (= $version)" ] || fail "debug package's Depends"
[ "$(dpkg-deb -f "$dbgsym" Section)" = debug ] || fail "debug package's section"

# Every entry root:root; files exactly these, with these modes; not a folder under /usr/local.
dpkg-deb -c "$deb" >"$work/contents"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" || fail "owner not root/root"
if grep ' \./usr/local' "$work/contents"; then
    fail "the package lays something under /usr/local"
fi
# A path may hold spaces ("Menu Icons"): it is everything from the sixth field on.
awk '$1 !~ /^d/ { path = $6; for (i = 7; i <= NF; i++) path = path " " $i
                  sub(/^\./, "", path); print $1, path }' "$work/contents" | sort >"$work/files"
app=/usr/lib/RavelockPathmoor.app
doc=/usr/share/doc/ravelock-pathmoor
sort >"$work/expected" <<LIST
-rwxr-xr-x /usr/libexec/$UNIT
-rw-r--r-- /usr/libexec/$UNIT.sig
-rw-r--r-- /lib/systemd/system/$UNIT.socket
-rw-r--r-- /lib/systemd/system/$UNIT.service
-rw-r--r-- /usr/share/polkit-1/actions/com.quillfen.Tolvane.performAdminAction.policy
-rw-r--r-- /usr/share/polkit-1/actions/com.ostrelle.PathmoorHelper.blesshelper.policy
-rw-r--r-- /etc/ostrelle-pathmoor/code-signing-anchor.pem
-rwxr-xr-x $app/Contents/MacOS/ravelock-pathmoor
-rw-r--r-- $app/Contents/MacOS/ravelock-pathmoor.sig
-rwxr-xr-x $app/Contents/MacOS/pathmoor-install-helper
-rw-r--r-- $app/Contents/Info.plist
-rwxr-xr-x $app/Contents/Library/LaunchServices/$UNIT
-rw-r--r-- $app/Contents/Library/LaunchServices/$UNIT.sig
-rw-r--r-- $app/Contents/Library/LaunchServices/$UNIT.socket
-rw-r--r-- $app/Contents/Library/LaunchServices/$UNIT.service
-rw-r--r-- $app/_CodeSignature/CodeSignature.sig
-rw-r--r-- $app/Contents/Resources/Localizable.plist
-rw-r--r-- $app/Contents/Resources/TolvaneTools.plist
-rw-r--r-- $app/Contents/Resources/TolvaneTools.plist.sig
-rw-r--r-- $app/Contents/Resources/clientsettings.plist
-rw-r--r-- /usr/share/applications/com.ostrelle.OstrellePathmoor.desktop
-rw-r--r-- /usr/share/mime/packages/com.ostrelle.OstrellePathmoor.xml
-rw-r--r-- /usr/share/lintian/overrides/ravelock-pathmoor
-rw-r--r-- $doc/copyright
-rw-r--r-- $doc/changelog.gz
LIST
# The images of the application's resources (state, folder and menu-icon images), as the source
# tree holds them.
(cd "$SOURCE/app/resources" && find . -name '*.png') |
    sed "s|^\.|-rw-r--r-- $app/Contents/Resources|" >>"$work/expected"
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/files" || fail "file list"
# What an administrator may change in /etc is a configuration file; nothing else is.
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/ostrelle-pathmoor/code-signing-anchor.pem ] ||
    fail "configuration files"

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$dbgsym" "$work/debug"
dpkg-deb -e "$deb" "$work/control"

# The copyright, and the changelog compressed, starting at this version.
grep -q '^Copyright: ' "$root$doc/copyright" || fail "copyright"
gzip -dc "$root$doc/changelog.gz" | head -n 1 | grep -q "^ravelock-pathmoor ($version) " ||
    fail "the changelog does not start at $version"

# The programs stripped, each one's debug information in the debug package under its build ID.
for program in "/usr/libexec/$UNIT" "$app/Contents/MacOS/ravelock-pathmoor" \
               "$app/Contents/MacOS/pathmoor-install-helper" "$app/Contents/Library/LaunchServices/$UNIT"; do
    ! readelf -S "$root$program" | grep -q '\.debug_info' || fail "$program is not stripped"
    id=$(readelf -n "$root$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    debug=$work/debug/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
    readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information for $program"
    # Debian's hardening: fortified library calls, the stack protector, and the relocation table
    # read-only, bound before the program runs.
    symbols=$(readelf --dyn-syms --wide "$root$program")
    echo "$symbols" | grep -q ' __[a-z_]*_chk' || fail "$program calls no fortified function"
    echo "$symbols" | grep -q ' __stack_chk_fail' || fail "$program has no stack protector"
    readelf -l "$root$program" | grep -q 'GNU_RELRO' || fail "$program has no read-only relocations"
    readelf -d "$root$program" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' ||
        fail "$program binds its symbols lazily"
done
[ "$(readlink "$work/debug/usr/share/doc/ravelock-pathmoor-dbgsym")" = ravelock-pathmoor ] ||
    fail "the debug package's documentation folder"

# The units start the package's helper; the sandbox opens no folder of the package's.
for unit in "/lib/systemd/system/$UNIT.service" "$app/Contents/Library/LaunchServices/$UNIT.service"; do
    grep -qx 'Restart=on-failure' "$root$unit" || fail "$unit does not restart the helper after a crash"
    grep -qx "ExecStart=/usr/libexec/$UNIT" "$root$unit" || fail "$unit starts another program"
    ! grep -q '^ReadWritePaths=.*/usr' "$root$unit" || fail "$unit opens a folder of the package for writing"
done
grep -qx "ExecStartPre=-/usr/libexec/$UNIT --clean-up" "$root/lib/systemd/system/$UNIT.socket" ||
    fail "the socket unit runs no clean-up"
desktop_entry=$root/usr/share/applications/com.ostrelle.OstrellePathmoor.desktop
exec_path=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop_entry")
[ -x "$root$exec_path" ] || fail "the desktop entry runs $exec_path, which the package lacks"
installer=$(sed -n 's/.*"org.freedesktop.policykit.exec.path">\(.*\)<.*/\1/p' \
    "$root/usr/share/polkit-1/actions/com.ostrelle.PathmoorHelper.blesshelper.policy")
[ -x "$root$installer" ] || fail "the bless action names $installer, which the package lacks"
# Opened files reach the program as arguments, and every type it claims is one the package defines.
grep -q '^Exec=.* %F$' "$desktop_entry" || fail "the desktop entry passes no files"
for type in $(sed -n 's/^MimeType=//p' "$desktop_entry" | tr ';' ' '); do
    grep -q "type=\"$type\"" "$root/usr/share/mime/packages/com.ostrelle.OstrellePathmoor.xml" ||
        fail "MIME type $type is not defined"
done

# Signatures chain to the packaged anchor and hold for the stripped programs; the helper files
# meet our team's profile, which the installer demands of them.
anchor=$root/etc/ostrelle-pathmoor/code-signing-anchor.pem
team='anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "R4KT9WQ2HB"'
tools=$root$app/Contents/Resources/TolvaneTools.plist
"$CODESIGN" verify --anchor "$anchor" --requirement "$team" --signature "$tools.sig" "$tools" \
    >/dev/null || fail "signature of the helper files"
for program in "/usr/libexec/$UNIT" "$app/Contents/MacOS/ravelock-pathmoor" \
               "$app/Contents/Library/LaunchServices/$UNIT"; do
    "$CODESIGN" verify --anchor "$anchor" "$root$program" >/dev/null || fail "signature of $program"
done
# The application folder as a whole: the helper installs its files only from a signed one.
"$CODESIGN" verify --anchor "$anchor" "$root$app" | grep -q 'com.ostrelle.OstrellePathmoor' ||
    fail "signature of the application folder"

# --- The maintainer scripts, against the throw-away root.
mkdir "$work/bin" "$work/db" "$work/db/passwd" "$work/db/group"
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$work/systemd.log"
case "\$*" in
*is-active*) [ -f "$work/helper-running" ] ;;
esac
STUB
for tool in deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/systemd.log" >"$work/bin/$tool"
done
# A small account database: one file an entry, named by the entry, holding its line; without a
# name, every entry.
cat >"$work/bin/getent" <<STUB
#!/bin/sh
if [ \$# -eq 1 ]; then
    cat "$work/db/\$1"/* 2>/dev/null
    exit 0
fi
[ -f "$work/db/\$1/\$2" ] && cat "$work/db/\$1/\$2"
STUB
cat >"$work/bin/addgroup" <<STUB
#!/bin/sh
echo "addgroup \$*" >>"$work/accounts.log"
for name; do :; done
echo "\$name:x:120:" >"$work/db/group/\$name"
STUB
cat >"$work/bin/delgroup" <<STUB
#!/bin/sh
echo "delgroup \$*" >>"$work/accounts.log"
for name; do :; done
rm -f "$work/db/group/\$name"
STUB
# As Debian's deluser runs userdel, which (USERGROUPS_ENAB) removes the group of the user's name
# with the user when it is the user's primary group.
cat >"$work/bin/deluser" <<STUB
#!/bin/sh
echo "deluser \$*" >>"$work/accounts.log"
for name; do :; done
gid=\$(cut -d: -f4 "$work/db/passwd/\$name")
rm -f "$work/db/passwd/\$name"
if [ -f "$work/db/group/\$name" ] && [ "\$(cut -d: -f3 "$work/db/group/\$name")" = "\$gid" ]; then
    rm -f "$work/db/group/\$name"
fi
STUB
# usermod --gid GROUP NAME: the user's primary group.
cat >"$work/bin/usermod" <<STUB
#!/bin/sh
echo "usermod \$*" >>"$work/accounts.log"
gid=\$(cut -d: -f3 "$work/db/group/\$2") || exit 6
sed -i "s/^\\([^:]*:[^:]*:[^:]*:\\)[^:]*/\\1\$gid/" "$work/db/passwd/\$3"
STUB
echo "nogroup:x:65534:" >"$work/db/group/nogroup"
# Lists an override once one was added, as dpkg-statoverride does.
cat >"$work/bin/dpkg-statoverride" <<STUB
#!/bin/sh
case "\$1" in
--list) [ -f "$work/override" ] ;;
--update) echo "dpkg-statoverride \$*" >>"$work/accounts.log" && touch "$work/override" ;;
--remove) echo "dpkg-statoverride \$*" >>"$work/accounts.log" && rm -f "$work/override" ;;
esac
STUB
chmod 755 "$work"/bin/*
# deb-systemd-helper is found through the root, as the scripts look for it there.
mkdir -p "$root/usr/bin"
cp "$work/bin/deb-systemd-helper" "$root/usr/bin/"

run() { # script argument...; the recorded systemd calls go to stdout, the others to accounts.log,
        # what the script says to said.log
    : >"$work/systemd.log"
    : >"$work/accounts.log"
    script=$1
    shift
    DPKG_ROOT=$root PATH="$work/bin:$PATH" "$work/control/$script" "$@" >"$work/said.log" 2>&1 ||
        { cat "$work/said.log" >&2; fail "$script $*"; }
    cat "$work/systemd.log"
}
account_calls() { cat "$work/accounts.log"; }
program=$app/Contents/MacOS/ravelock-pathmoor
files=/var/lib/ostrelle-pathmoor
made=$root/var/lib/$UNIT/accounts-made
expect() { # what, expected, actual
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
enable="deb-systemd-helper unmask $UNIT.socket
deb-systemd-helper --quiet was-enabled $UNIT.socket
deb-systemd-helper enable $UNIT.socket"

expect "postinst without systemd" "$enable" "$(run postinst configure)"
# The application program set-group-ID to a system group the package makes, and writes down.
expect "postinst's group" "addgroup --system --quiet pathmoor-client
dpkg-statoverride --update --add root pathmoor-client 2755 $program" "$(account_calls)"
expect "the group the package made, written down" "group pathmoor-client" "$(cat "$made")"
expect "the record of what was made" "600" "$(stat -c '%a' "$made")"
# The helper files, made from the application folder's copy, as the helper demands them.
expect "the helper files folder" "755 root:root directory" "$(stat -c '%a %U:%G %F' "$root$files")"
expect "the settings" "744 root:root regular file" \
    "$(stat -c '%a %U:%G %F' "$root$files/TolvaneTools.plist")"
cmp -s "$root$files/TolvaneTools.plist" "$root$app/Contents/Resources/TolvaneTools.plist" ||
    fail "the settings are not the application folder's"

# An upgrade or a reinstall keeps what the administrator or the helper wrote, with no question.
mkdir -p "$root/run/systemd/system"
awk '/AllowOpenVPNScripts/ { print; getline; print "\t<true/>"; next } { print }' \
    "$root$files/TolvaneTools.plist" >"$work/set.plist"
! cmp -s "$work/set.plist" "$root$files/TolvaneTools.plist" || fail "no setting changed"
cat "$work/set.plist" >"$root$files/TolvaneTools.plist"
started="$enable
systemctl --system daemon-reload
deb-systemd-invoke start $UNIT.socket"
expect "postinst upgrade" "$started
systemctl --quiet is-active $UNIT.service" "$(run postinst configure 0.1)"
expect "postinst again: the group and the override stay" "" "$(account_calls)"
expect "postinst again writes down nothing more" "group pathmoor-client" "$(cat "$made")"
cmp -s "$work/set.plist" "$root$files/TolvaneTools.plist" || fail "the upgrade changed the settings"
expect "no helper running: nothing to say" "" "$(cat "$work/said.log")"
# With the old helper still running, the administrator learns when the new one takes over, and
# how to have it take over at once.
touch "$work/helper-running"
run postinst configure 0.1 >/dev/null
grep -q "the helper of version 0.1 is still running" "$work/said.log" &&
    grep -q "ends two minutes" "$work/said.log" &&
    grep -q "systemctl stop $UNIT.service" "$work/said.log" ||
    { cat "$work/said.log"; fail "the upgrade does not say when the new helper takes over"; }
rm "$work/helper-running"
expect "a first installation says nothing of an old helper" "" \
    "$(touch "$work/helper-running" && run postinst configure >/dev/null && cat "$work/said.log"; rm "$work/helper-running")"

expect "prerm upgrade" "" "$(run prerm upgrade 0.2)"
expect "prerm remove" "deb-systemd-invoke stop $UNIT.socket $UNIT.service" "$(run prerm remove)"
expect "postrm remove" "deb-systemd-helper mask $UNIT.socket
systemctl --system daemon-reload" "$(run postrm remove)"
expect "postrm remove keeps the groups" "" "$(account_calls)"
[ -f "$root/lib/systemd/system/$UNIT.socket" ] || fail "remove touched the unit files"
[ -f "$root$files/TolvaneTools.plist" ] || fail "remove took the settings"

# The purge: what the package and its helper made goes (the helper wrote down the OpenVPN account
# it added); folders it did not make stay.
mkdir -p "$root/var/lib/$UNIT" "$root/run/$UNIT" "$root/usr/local/lib" "$root/var/lib/other"
touch "$root/var/lib/$UNIT/changes.plist" "$root$files/tolvane_openvpn" "$root/usr/local/lib/theirs" \
    "$root/var/lib/other/theirs"
printf 'user _tolvane\ngroup _tolvane\n' >>"$made"
echo "_tolvane:x:121:121::/nonexistent:/usr/bin/false" >"$work/db/passwd/_tolvane"
echo "_tolvane:x:121:" >"$work/db/group/_tolvane"
expect "postrm purge" "deb-systemd-helper purge $UNIT.socket
deb-systemd-helper unmask $UNIT.socket
systemctl --system daemon-reload" "$(run postrm purge)"
expect "postrm purge's accounts" "dpkg-statoverride --remove $program
deluser --system --quiet _tolvane
delgroup --system --quiet pathmoor-client" "$(account_calls)"
[ ! -f "$work/db/group/_tolvane" ] || fail "the purge left the OpenVPN account's group it made"
for made_there in "/var/lib/$UNIT" "/run/$UNIT" "$files"; do
    [ ! -e "$root$made_there" ] || fail "purge left $made_there"
done
for theirs in /usr/local/lib/theirs /var/lib/other/theirs; do
    [ -e "$root$theirs" ] || fail "purge removed $theirs, which the package did not make"
done

# Accounts that were there before the installation: the client group, a system group, and the
# OpenVPN account with its group. The package writes nothing down for them, and the purge leaves
# them.
echo "pathmoor-client:x:130:" >"$work/db/group/pathmoor-client"
expect "postinst over an existing system group" "$started" "$(run postinst configure)"
expect "the existing group is used as it is" "dpkg-statoverride --update --add root pathmoor-client 2755 $program" \
    "$(account_calls)"
[ ! -e "$made" ] || fail "an existing group was written down as the package's: $(cat "$made")"
echo "_tolvane:x:131:131::/nonexistent:/usr/bin/false" >"$work/db/passwd/_tolvane"
echo "_tolvane:x:131:" >"$work/db/group/_tolvane"
run postrm purge >/dev/null
expect "the purge of a package that made no account" "dpkg-statoverride --remove $program" \
    "$(account_calls)"
for entry in group/pathmoor-client passwd/_tolvane group/_tolvane; do
    [ -f "$work/db/$entry" ] || fail "the purge removed $entry, which was there before"
done

# A group of the OpenVPN account's name that the administrator made before the helper added the
# account: the record names the user alone, and the purge removes the user and keeps the group.
rm -f "$work/db/group/pathmoor-client"
run postinst configure >/dev/null
echo "_tolvane:x:132:" >"$work/db/group/_tolvane"
echo "_tolvane:x:132:132::/nonexistent:/usr/bin/false" >"$work/db/passwd/_tolvane"
printf 'user _tolvane\n' >>"$made"
run postrm purge >/dev/null
[ ! -f "$work/db/passwd/_tolvane" ] || fail "the purge left the OpenVPN account the helper made"
[ -f "$work/db/group/_tolvane" ] || fail "the purge removed the group _tolvane, which was there before"

# A record of what was made that is not root's own file is not the package's: a link there names
# groups the purge would remove, so it removes none.
rm -f "$work/db/group/pathmoor-client"
run postinst configure >/dev/null
echo "sudo:x:27:" >"$work/db/group/sudo"
printf 'group sudo\n' >"$work/planted"
rm -f "$made"
ln -s "$work/planted" "$made"
run postrm purge >/dev/null
[ -f "$work/db/group/sudo" ] || fail "the purge removed a group a planted record named"
grep -q "accounts-made" "$work/said.log" ||
    { cat "$work/said.log"; fail "the purge does not say why it removed no account"; }

# A system client group with members: each member would reach the helper from any program signed
# as the application, without the set-group-ID application. The installation stops, saying what
# to do; so it does for a user whose primary group it is.
for members in "pathmoor-client:x:130:alice|" "pathmoor-client:x:130:|bob:x:1002:130::/home/bob:/bin/sh"; do
    rm -f "$work/override" "$work/db/passwd/bob"
    echo "${members%%|*}" >"$work/db/group/pathmoor-client"
    [ -z "${members#*|}" ] || echo "${members#*|}" >"$work/db/passwd/bob"
    if DPKG_ROOT=$root PATH="$work/bin:$PATH" "$work/control/postinst" configure >"$work/said.log" 2>&1; then
        fail "postinst accepted a client group with members ($members)"
    fi
    grep -q "the system group pathmoor-client has members" "$work/said.log" &&
        grep -q "dpkg --configure ravelock-pathmoor" "$work/said.log" ||
        { cat "$work/said.log"; fail "postinst does not say what to do with a client group's members"; }
    [ ! -f "$work/override" ] || fail "a client group with members was given the application program"
done
rm -f "$work/db/passwd/bob"

# A client group that exists but is no system group: the installation stops, saying what to do.
echo "pathmoor-client:x:1001:alice" >"$work/db/group/pathmoor-client"
if DPKG_ROOT=$root PATH="$work/bin:$PATH" "$work/control/postinst" configure >"$work/said.log" 2>&1; then
    fail "postinst accepted a client group that is not a system group"
fi
grep -q "the group pathmoor-client exists, but it is not a system group (its id 1001" "$work/said.log" &&
    grep -q "dpkg --configure ravelock-pathmoor" "$work/said.log" ||
    { cat "$work/said.log"; fail "postinst does not say what to do with a non-system group"; }
[ ! -f "$work/override" ] || fail "a non-system group was given the application program"

echo "packages checked: $deb $dbgsym"

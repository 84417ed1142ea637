#!/bin/sh
# Builds the Debian packages from the build folder ($1, with cpack $2), then checks them as Debian
# expects: lintian finds no error, and every warning it gives is one docs/installing.md explains; their
# control fields (dependencies from dpkg-shlibdeps, libc among them, a real description); their
# file lists, owners and modes at Debian's paths, nothing under /usr/local; the one configuration
# file; the programs stripped with their debug information in the debug package, and their
# signatures (with pathmoor-codesign, $3) still valid; the copyright and the changelog. Then runs
# the maintainer scripts against a throw-away root, with the tools they call replaced by stubs
# that record their arguments: the helper files made once and kept across upgrades, the purge
# removing what the package made and nothing else.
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

# lintian: no error; a warning only where the installation notes say why it stays.
lintian --no-tag-display-limit "$deb" "$dbgsym" >"$work/lintian" 2>&1 || true
if grep '^E: ' "$work/lintian"; then
    fail "lintian reports errors"
fi
for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9.+-]*\).*/\1/p' "$work/lintian" | sort -u); do
    grep -q "\`$tag\`" "$SOURCE/docs/installing.md" || { grep "^W: .*$tag" "$work/lintian"; fail "docs/installing.md does not explain lintian's $tag"; }
done

# Control fields.
dpkg-deb -f "$deb" Package | grep -qx ravelock-pathmoor || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6 libqt6core6 libqt6network6 libqt6widgets6 libqt6dbus6 libplist3 \
               libssl3 libmnl0 libsystemd0 liblwip0 libarchive13 libsecret-1-0 polkitd pkexec adduser; do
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
mkdir "$work/bin"
for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/systemd.log" >"$work/bin/$tool"
done
for tool in addgroup delgroup deluser; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/accounts.log" >"$work/bin/$tool"
done
# The OpenVPN account is there once the helper has added it ($work/account).
cat >"$work/bin/getent" <<STUB
#!/bin/sh
[ "\$2" = _tolvane ] && [ -f "$work/account" ]
STUB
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

run() { # script argument...; the recorded systemd calls go to stdout, the others to accounts.log
    : >"$work/systemd.log"
    : >"$work/accounts.log"
    script=$1
    shift
    DPKG_ROOT=$root PATH="$work/bin:$PATH" "$work/control/$script" "$@" || fail "$script $*"
    cat "$work/systemd.log"
}
account_calls() { cat "$work/accounts.log"; }
program=$app/Contents/MacOS/ravelock-pathmoor
files=/var/lib/ostrelle-pathmoor
expect() { # what, expected, actual
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
enable="deb-systemd-helper unmask $UNIT.socket
deb-systemd-helper --quiet was-enabled $UNIT.socket
deb-systemd-helper enable $UNIT.socket"

expect "postinst without systemd" "$enable" "$(run postinst configure)"
# The application program set-group-ID to a system group the package makes.
expect "postinst's group" "addgroup --system --quiet pathmoor-client
dpkg-statoverride --update --add root pathmoor-client 2755 $program" "$(account_calls)"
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
expect "postinst upgrade" "$enable
systemctl --system daemon-reload
deb-systemd-invoke start $UNIT.socket" "$(run postinst configure 0.1)"
expect "postinst again: the override stays" "addgroup --system --quiet pathmoor-client" "$(account_calls)"
cmp -s "$work/set.plist" "$root$files/TolvaneTools.plist" || fail "the upgrade changed the settings"

expect "prerm upgrade" "" "$(run prerm upgrade 0.2)"
expect "prerm remove" "deb-systemd-invoke stop $UNIT.socket $UNIT.service" "$(run prerm remove)"
expect "postrm remove" "deb-systemd-helper mask $UNIT.socket
systemctl --system daemon-reload" "$(run postrm remove)"
expect "postrm remove keeps the groups" "" "$(account_calls)"
[ -f "$root/lib/systemd/system/$UNIT.socket" ] || fail "remove touched the unit files"
[ -f "$root$files/TolvaneTools.plist" ] || fail "remove took the settings"

# The purge: what the package and its helper made goes; folders it did not make stay.
mkdir -p "$root/var/lib/$UNIT" "$root/run/$UNIT" "$root/usr/local/lib" "$root/var/lib/other"
touch "$root/var/lib/$UNIT/changes.plist" "$root$files/tolvane_openvpn" "$root/usr/local/lib/theirs" \
    "$root/var/lib/other/theirs" "$work/account"
expect "postrm purge" "deb-systemd-helper purge $UNIT.socket
deb-systemd-helper unmask $UNIT.socket
systemctl --system daemon-reload" "$(run postrm purge)"
expect "postrm purge's accounts" "dpkg-statoverride --remove $program
deluser --system --quiet _tolvane
delgroup --system --quiet _tolvane
delgroup --system --quiet pathmoor-client" "$(account_calls)"
for made in "/var/lib/$UNIT" "/run/$UNIT" "$files"; do
    [ ! -e "$root$made" ] || fail "purge left $made"
done
for theirs in /usr/local/lib/theirs /var/lib/other/theirs; do
    [ -e "$root$theirs" ] || fail "purge removed $theirs, which the package did not make"
done

echo "packages checked: $deb $dbgsym"

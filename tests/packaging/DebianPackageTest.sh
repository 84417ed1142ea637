#!/bin/sh
# Builds the Debian package from the build folder ($1, with cpack $2), then checks its file list,
# owners and modes against the paths table, the signatures of its code and helper files (with
# pathmoor-codesign, $3), and runs its maintainer scripts against a throw-away root with a
# systemctl, group tools and dpkg-statoverride that only record their arguments.
set -eu

BUILD=$1
CPACK=$2
CODESIGN=$3
UNIT=com.ostrelle.PathmoorHelper
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# gzip: the packed programs carry debug information, and the test should stay quick.
"$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$work/out" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)

# Control fields.
dpkg-deb -f "$deb" Package | grep -qx ravelock-pathmoor || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6core6 libqt6network6 libqt6widgets6 libqt6dbus6 libplist3 libssl3 libmnl0 \
               libsystemd0 liblwip0 libarchive13 libsecret-1-0 polkitd pkexec adduser; do
    echo "$depends" | grep -qw "$library" || fail "Depends lacks $library: $depends"
done

# Every entry root:root; files exactly these, with these modes.
dpkg-deb -c "$deb" >"$work/contents"
awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$work/contents" || fail "owner not root/root"
# A path may hold spaces ("Menu Icons"): it is everything from the sixth field on.
awk '$1 !~ /^d/ { path = $6; for (i = 7; i <= NF; i++) path = path " " $i
                  sub(/^\./, "", path); print $1, path }' "$work/contents" | sort >"$work/files"
app=/usr/local/lib/RavelockPathmoor.app
sort >"$work/expected" <<LIST
-rwxr-xr-x /usr/local/libexec/$UNIT
-rw-r--r-- /usr/local/libexec/$UNIT.sig
-rw-r--r-- /etc/systemd/system/$UNIT.socket
-rw-r--r-- /etc/systemd/system/$UNIT.service
-rw-r--r-- /usr/share/polkit-1/actions/com.quillfen.Tolvane.performAdminAction.policy
-rw-r--r-- /usr/share/polkit-1/actions/com.ostrelle.PathmoorHelper.blesshelper.policy
-rwxr--r-- /usr/local/share/ostrelle-pathmoor/TolvaneTools.plist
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
-rw-r--r-- /usr/local/share/applications/com.ostrelle.OstrellePathmoor.desktop
-rw-r--r-- /usr/local/share/mime/packages/com.ostrelle.OstrellePathmoor.xml
LIST
# The images of the application's resources (state, folder and menu-icon images), as the source
# tree holds them.
(cd "$(dirname "$0")/../../app/resources" && find . -name '*.png') |
    sed "s|^\.|-rw-r--r-- $app/Contents/Resources|" >>"$work/expected"
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/files" || fail "file list"
grep -q '^drwxr-xr-x root/root .* \./usr/local/share/ostrelle-pathmoor/$' "$work/contents" ||
    fail "helper files folder mode"

# The maintainer scripts, against a throw-away root.
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
# A crashed helper comes back at once and cleans up after itself.
for unit in "/etc/systemd/system/$UNIT.service" "$app/Contents/Library/LaunchServices/$UNIT.service"; do
    grep -qx 'Restart=on-failure' "$root$unit" || fail "$unit does not restart the helper after a crash"
done
desktop_entry=$root/usr/local/share/applications/com.ostrelle.OstrellePathmoor.desktop
exec_path=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop_entry")
[ -x "$root$exec_path" ] || fail "the desktop entry runs $exec_path, which the package lacks"
installer=$(sed -n 's/.*"org.freedesktop.policykit.exec.path">\(.*\)<.*/\1/p' \
    "$root/usr/share/polkit-1/actions/com.ostrelle.PathmoorHelper.blesshelper.policy")
[ -x "$root$installer" ] || fail "the bless action names $installer, which the package lacks"
# Opened files reach the program as arguments, and every type it claims is one the package defines.
grep -q '^Exec=.* %F$' "$desktop_entry" || fail "the desktop entry passes no files"
for type in $(sed -n 's/^MimeType=//p' "$desktop_entry" | tr ';' ' '); do
    grep -q "type=\"$type\"" "$root/usr/local/share/mime/packages/com.ostrelle.OstrellePathmoor.xml" ||
        fail "MIME type $type is not defined"
done

# Signatures chain to the packaged anchor; the helper files meet our team's profile, which the
# installer demands of them.
anchor=$root/etc/ostrelle-pathmoor/code-signing-anchor.pem
team='anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "R4KT9WQ2HB"'
tools=$root$app/Contents/Resources/TolvaneTools.plist
"$CODESIGN" verify --anchor "$anchor" --requirement "$team" --signature "$tools.sig" "$tools" \
    >/dev/null || fail "signature of the helper files"
for program in "/usr/local/libexec/$UNIT" "$app/Contents/MacOS/ravelock-pathmoor" \
               "$app/Contents/Library/LaunchServices/$UNIT"; do
    "$CODESIGN" verify --anchor "$anchor" "$root$program" >/dev/null || fail "signature of $program"
done
# The application folder as a whole: the helper installs its files only from a signed one.
"$CODESIGN" verify --anchor "$anchor" "$root$app" | grep -q 'com.ostrelle.OstrellePathmoor' ||
    fail "signature of the application folder"
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
STUB
for tool in addgroup delgroup; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/group.log" >"$work/bin/$tool"
done
# Lists an override once one was added, as dpkg-statoverride does.
cat >"$work/bin/dpkg-statoverride" <<STUB
#!/bin/sh
case "\$1" in
--list) [ -f "$work/override" ] ;;
--update) echo "dpkg-statoverride \$*" >>"$work/group.log" && touch "$work/override" ;;
--remove) echo "dpkg-statoverride \$*" >>"$work/group.log" && rm -f "$work/override" ;;
esac
STUB
chmod 755 "$work/bin/systemctl" "$work/bin/addgroup" "$work/bin/delgroup" \
    "$work/bin/dpkg-statoverride"

run() { # script argument...; the recorded systemctl calls go to stdout, the others to group.log
    : >"$work/systemctl.log"
    : >"$work/group.log"
    script=$1
    shift
    DPKG_ROOT=$root PATH="$work/bin:$PATH" "$work/control/$script" "$@" || fail "$script $*"
    cat "$work/systemctl.log"
}
group_calls() { cat "$work/group.log"; }
program=$app/Contents/MacOS/ravelock-pathmoor
expect() { # what, expected calls, actual calls
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

expect "postinst without systemd" "" "$(run postinst configure)"
# The application program set-group-ID to a system group the package makes.
expect "postinst's group" "addgroup --system --quiet pathmoor-client
dpkg-statoverride --update --add root pathmoor-client 2755 $program" "$(group_calls)"
mkdir -p "$root/run/systemd/system"
expect "postinst" "daemon-reload
enable --now $UNIT.socket" "$(run postinst configure)"
expect "postinst again: the override stays" "addgroup --system --quiet pathmoor-client" \
    "$(group_calls)"
expect "prerm upgrade" "" "$(run prerm upgrade 0.2)"
expect "prerm remove" "stop $UNIT.socket $UNIT.service" "$(run prerm remove)"
expect "postrm remove" "daemon-reload" "$(run postrm remove)"
expect "postrm remove keeps the group" "" "$(group_calls)"
[ -f "$root/etc/systemd/system/$UNIT.socket" ] || fail "remove touched the unit files"

mkdir -p "$root/etc/systemd/system/sockets.target.wants" "$root/var/lib/$UNIT" \
    "$root/usr/local/share/ostrelle-pathmoor"
ln -s "/etc/systemd/system/$UNIT.socket" "$root/etc/systemd/system/sockets.target.wants/$UNIT.socket"
touch "$root/var/lib/$UNIT/state" "$root/usr/local/share/ostrelle-pathmoor/tolvane_openvpn"
expect "postrm purge" "daemon-reload" "$(run postrm purge)"
expect "postrm purge's group" "dpkg-statoverride --remove $program
delgroup --system --quiet pathmoor-client" "$(group_calls)"
[ ! -e "$root/etc/systemd/system/sockets.target.wants/$UNIT.socket" ] &&
    [ ! -L "$root/etc/systemd/system/sockets.target.wants/$UNIT.socket" ] || fail "purge left the socket enabled"
[ ! -e "$root/var/lib/$UNIT" ] || fail "purge left the helper state"
[ ! -e "$root/usr/local/share/ostrelle-pathmoor" ] || fail "purge left the helper files folder"

echo "package checked: $deb"

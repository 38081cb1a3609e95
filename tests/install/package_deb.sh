#!/usr/bin/env bash
# Builds the Debian package with CPack, checks it with lintian, installs it with apt-get, runs what it
# installed (--help, the helper without devices, a touch through the program to the monitor), and purges
# it again together with any package its installation pulled in, so that the machine keeps the packages it
# had. Needs root; exits 77 (skipped) otherwise, or when a korvo-tuio package is installed already.
# Usage: package_deb.sh BUILD_DIR
set -u
build=$1
skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in cpack apt-get dpkg-deb lintian systemd-analyze desktop-file-validate; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
dpkg-query -W -f='${Status}' korvo-tuio 2>/dev/null | grep -q 'install ok installed' &&
    skip "a korvo-tuio package is installed on this machine; it is left alone"

work=$(mktemp -d)
installed=0
pids=()
packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }
packages >"$work/packages.before"
# Purges korvo-tuio and whatever its installation added; true when the machine has its packages again.
restore_packages() {
    local added
    added=$(packages | comm -13 "$work/packages.before" -)
    [ -z "$added" ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y $added >>"$work/remove.log" 2>&1
    packages | cmp -s "$work/packages.before" -
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    [ "$installed" = 1 ] && restore_packages
    rm -rf "$work"
}
trap cleanup EXIT
wait_for() { # seconds command...
    local limit=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -ge "$limit" ] && return 1
        sleep 0.1
    done
}

# Built into a folder of its own, so that the build tree keeps no package and no staging tree.
(cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$work/package/korvo-tuio_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$work/package")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for want in ./usr/bin/korvo-tuio ./usr/bin/znkorvowu ./usr/bin/znkorvoctl ./usr/bin/znkorvocalib ./usr/bin/tuiomonitor \
    ./usr/lib/udev/rules.d/70-znkorvo-touchscreen.rules ./usr/lib/systemd/user/znkorvowu.service \
    ./etc/xdg/autostart/korvo-tuio.desktop ./usr/share/applications/korvo-tuio.desktop \
    ./usr/share/doc/korvo-tuio/copyright ./usr/share/man/man1/korvo-tuio.1.gz ./usr/share/man/man1/znkorvowu.1.gz \
    ./usr/share/man/man1/znkorvoctl.1.gz ./usr/share/man/man1/znkorvocalib.1.gz ./usr/share/man/man1/tuiomonitor.1.gz \
    ./usr/share/gnome-shell/extensions/korvo-tuio@korvo-tuio.org/extension.js \
    ./usr/share/gnome-shell/extensions/korvo-tuio-legacy@korvo-tuio.org/metadata.json; do
    grep -qx -- "$want" <<<"$contents" || fail "the package lacks $want; it has:"$'\n'"$contents"
done
grep -q '^\./work\|_CPack_Packages' <<<"$contents" && fail "the package holds build paths:"$'\n'"$contents"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libqt5widgets5' <<<"$depends" || fail "Depends was not computed by dpkg-shlibdeps: $depends"
dpkg-deb -I "$deb" postinst | grep -q 'udevadm control --reload-rules' || fail "postinst does not reload udev rules"

# No error and no warning.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"

DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get install: $(cat "$work/apt.log")"
installed=1

out=$(/usr/bin/korvo-tuio --help 2>&1) || fail "korvo-tuio --help ended with $?: $out"
grep -q 'Usage:  Korvo TUIO \[OPTIONS\]' <<<"$out" || fail "korvo-tuio --help said: $out"
grep -qx 'ExecStart=/usr/bin/znkorvowu' /usr/lib/systemd/user/znkorvowu.service ||
    fail "unit: $(cat /usr/lib/systemd/user/znkorvowu.service)"
export XDG_RUNTIME_DIR=$work/runtime HOME=$work/user XDG_STATE_HOME=$work/state ZNKORVO_HOME=$work/driver
mkdir -m 0700 -p "$XDG_RUNTIME_DIR" "$HOME" "$XDG_STATE_HOME" "$ZNKORVO_HOME"
out=$(systemd-analyze --user verify /usr/lib/systemd/user/znkorvowu.service 2>&1) || fail "systemd-analyze: $out"
out=$(desktop-file-validate /usr/share/applications/korvo-tuio.desktop /etc/xdg/autostart/korvo-tuio.desktop 2>&1) ||
    fail "desktop-file-validate: $out"

# A touch through the installed programs: helper, program (headless), monitor.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
/usr/bin/znkorvowu --no-devices >"$work/helper.log" 2>&1 &
pids+=($!)
wait_for 15 /usr/bin/znkorvoctl status >/dev/null 2>&1 || fail "the installed helper did not come up: $(cat "$work/helper.log")"
/usr/bin/tuiomonitor --port 0 --loopback >"$work/monitor.log" 2>&1 &
pids+=($!)
wait_for 15 grep -q '^listening on 127.0.0.1:' "$work/monitor.log" || fail "monitor: $(cat "$work/monitor.log")"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/monitor.log")
/usr/bin/korvo-tuio -b 127.0.0.1 -p "$port" >"$work/program.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q 'Connected to the Korvo driver' "$work/program.log" ||
    fail "the installed program did not connect: $(cat "$work/program.log")"
/usr/bin/znkorvoctl down 1 0 30000 30000 >/dev/null && /usr/bin/znkorvoctl move 1 0 40000 30000 >/dev/null &&
    /usr/bin/znkorvoctl up 1 0 >/dev/null || fail "znkorvoctl could not touch"
wait_for 15 grep -q ' remove session ' "$work/monitor.log" || fail "no touch reached the monitor: $(cat "$work/monitor.log")"
grep -q ' add *session ' "$work/monitor.log" || fail "the monitor saw no cursor added: $(cat "$work/monitor.log")"
for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
done
pids=()

DEBIAN_FRONTEND=noninteractive apt-get purge -y korvo-tuio >"$work/remove.log" 2>&1 ||
    fail "apt-get purge: $(cat "$work/remove.log")"
restore_packages || fail "the machine's packages differ after the test:"$'\n'"$(packages | diff "$work/packages.before" -)"
installed=0
for gone in /usr/bin/korvo-tuio /usr/lib/korvo-tuio/libznapi.so /usr/lib/systemd/user/znkorvowu.service \
    /usr/lib/udev/rules.d/70-znkorvo-touchscreen.rules /etc/xdg/autostart/korvo-tuio.desktop; do
    [ -e "$gone" ] && fail "$gone is still there after the removal"
done
echo "the package was built, checked, installed, used and removed; the machine has the packages it had"

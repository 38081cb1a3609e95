#!/usr/bin/env bash
# Installs each component (driver, program, monitor) from the build tree into fresh prefixes that are not
# the configured one, and runs what was installed: every program must find its libraries by itself, and
# the user unit must start the helper of its own prefix.
# Usage: install_components.sh BUILD_DIR
set -u
build=$1
root=$(mktemp -d)
helper_pid=
program_pid=
cleanup() {
    [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null
    [ -n "$helper_pid" ] && kill -TERM "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
    local limit=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -ge "$limit" ] && return 1
        sleep 0.1
    done
}
install_component() { # prefix component
    cmake --install "$build" --prefix "$1" --component "$2" >"$root/install-$2.log" 2>&1 ||
        fail "installing $2: $(cat "$root/install-$2.log")"
}
files_of() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort); }
# Every program and library under the prefix (ELF files; scripts have no libraries) resolves all its
# libraries, the project's own from the prefix.
check_libraries() { # prefix
    local file out
    for file in $(cd "$1" && find . -type f \( -path './bin/*' -o -path './sbin/*' -o -name '*.so*' \)); do
        [ "$(head -c 4 "$1/$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        out=$(env -u LD_LIBRARY_PATH ldd "$1/$file" 2>&1) || fail "ldd $file: $out"
        echo "$out" | grep -q 'not found' && fail "$file misses a library:"$'\n'"$out"
        if echo "$out" | grep -q 'libznapi'; then
            echo "$out" | grep -q "libznapi.so => $1/" || fail "$file takes libznapi from outside $1:"$'\n'"$out"
        fi
    done
}
unset LD_LIBRARY_PATH DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export XDG_RUNTIME_DIR=$root/runtime HOME=$root/user
mkdir -m 0700 "$XDG_RUNTIME_DIR" "$HOME"

# Driver and program into one prefix, checked file by file.
check_prefix() { # prefix
    local prefix=$1 installed expected got out unit
    # The driver: helper, control tool, API library, the user unit and the udev rule.
    install_component "$prefix" driver
    installed=$(files_of "$prefix")
    for want in bin/znkorvowu bin/znkorvoctl bin/znkorvocalib lib/systemd/user/znkorvowu.service \
        share/znkorvo/udev/70-znkorvo-touchscreen.rules share/man/man1/znkorvowu.1.gz \
        share/man/man1/znkorvoctl.1.gz \
        share/man/man1/znkorvocalib.1.gz; do
        grep -qx "$want" <<<"$installed" || fail "driver: $want missing; installed:"$'\n'"$installed"
    done
    grep -q '^lib.*/libznapi\.so$' <<<"$installed" || fail "driver: libznapi.so missing; installed:"$'\n'"$installed"
    grep -q '^bin/korvo-tuio$' <<<"$installed" && fail "driver installed the program"
    grep -q 'udev/rules.d' <<<"$installed" && fail "the udev rule went where udev does not read it:"$'\n'"$installed"
    grep -q "cp $prefix/share/znkorvo/udev/70-znkorvo-touchscreen.rules /etc/udev/rules.d/" "$root/install-driver.log" ||
        fail "the install did not say where the udev rule goes: $(cat "$root/install-driver.log")"
    check_libraries "$prefix"
    # The unit starts the helper of this prefix, whatever prefix the build was configured with.
    unit=$prefix/lib/systemd/user/znkorvowu.service
    grep -qx "ExecStart=$prefix/bin/znkorvowu" "$unit" || fail "unit: $(cat "$unit")"
    out=$(systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze --user verify: $out"

    # The program: its executable, menu entry, icon, login entry, GNOME Shell extension and manual page;
    # nothing else.
    install_component "$prefix" program
    expected="bin/korvo-tuio
etc/xdg/autostart/korvo-tuio.desktop
share/applications/korvo-tuio.desktop
share/gnome-shell/extensions/korvo-tuio-legacy@korvo-tuio.org/extension.js
share/gnome-shell/extensions/korvo-tuio-legacy@korvo-tuio.org/metadata.json
share/gnome-shell/extensions/korvo-tuio@korvo-tuio.org/extension.js
share/gnome-shell/extensions/korvo-tuio@korvo-tuio.org/metadata.json
share/icons/hicolor/32x32/apps/korvo-tuio.png
share/man/man1/korvo-tuio.1.gz"
    got=$(comm -13 <(printf '%s\n' "$installed") <(files_of "$prefix"))
    [ "$got" = "$expected" ] || fail "program installed:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected"
    readelf -d "$prefix/bin/korvo-tuio" | grep -q 'R.*PATH.*\$ORIGIN' || fail "korvo-tuio has no \$ORIGIN run path"
    check_libraries "$prefix"
    grep -qx 'Exec=korvo-tuio' "$prefix/etc/xdg/autostart/korvo-tuio.desktop" || fail "autostart entry has no Exec"
    out=$(desktop-file-validate "$prefix/etc/xdg/autostart/korvo-tuio.desktop" \
        "$prefix/share/applications/korvo-tuio.desktop" 2>&1) || fail "desktop-file-validate: $out"
    out=$("$prefix/bin/korvo-tuio" --help 2>&1)
    [ $? -eq 0 ] || fail "korvo-tuio --help failed: $out"
    grep -q 'Usage:  Korvo TUIO \[OPTIONS\]' <<<"$out" || fail "korvo-tuio --help said: $out"
}

for tool in systemd-analyze desktop-file-validate; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packages systemd, desktop-file-utils)"
done
check_prefix "$root/second/usr"
prefix=$root/opt/korvo
check_prefix "$prefix"
export ZNKORVO_HOME=$root/home
mkdir -p "$ZNKORVO_HOME"
out=$("$prefix/bin/znkorvoctl" status 2>&1) && fail "znkorvoctl status succeeded without a helper: $out"
grep -q 'no znkorvowu is running' <<<"$out" || fail "znkorvoctl without a helper said: $out"

# The installed program runs against the installed helper until SIGTERM. Port 9 (discard): no test
# listens there.
"$prefix/bin/znkorvowu" >"$root/helper.log" 2>&1 &
helper_pid=$!
wait_for 15 "$prefix/bin/znkorvoctl" status >/dev/null 2>&1 || fail "installed helper did not come up: $(cat "$root/helper.log")"
"$prefix/bin/korvo-tuio" -b 127.0.0.1 -p 9 >"$root/program.log" 2>&1 &
program_pid=$!
wait_for 30 grep -q 'Connected to the Korvo driver' "$root/program.log" || fail "installed program did not connect: $(cat "$root/program.log")"
kill -TERM "$program_pid"
wait "$program_pid"
code=$?
program_pid=
[ "$code" -eq 15 ] || fail "installed program ended with $code: $(cat "$root/program.log")"

# The monitor, into a prefix of its own.
mprefix=$root/monitor
install_component "$mprefix" monitor
[ "$(files_of "$mprefix")" = "bin/tuiomonitor"$'\n'"share/man/man1/tuiomonitor.1.gz" ] ||
    fail "monitor installed: $(files_of "$mprefix")"
check_libraries "$mprefix"
"$mprefix/bin/tuiomonitor" --help | grep -q '^Usage: tuiomonitor' || fail "tuiomonitor --help"
echo "all components installed and ran"

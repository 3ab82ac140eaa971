#!/usr/bin/env bash
# The Debian package, built from this build folder into a temporary folder
# and looked at without installing it: its contents and control fields,
# the unpacked updater (dpkg -x into a temporary root) answering --version
# and --help, its manual page agreeing with --help, the hardening of its
# programs, lintian, desktop-file-validate and appstreamcli.
#
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$tmp/cpack" --config "$build/CPackConfig.cmake") >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(find "$tmp/cpack" -maxdepth 1 -name 'nimbrel-updater_*.deb' | head -n 1)
[ -n "$deb" ] || { cat "$tmp/cpack.log"; fail "no nimbrel-updater_*.deb"; }
[ "$(basename "$deb")" = "nimbrel-updater_1.1.2.5_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected package name $(basename "$deb")"

echo "== dpkg-deb -c"
dpkg-deb -c "$deb" | tee "$tmp/contents.txt"
awk '{print $6}' "$tmp/contents.txt" >"$tmp/paths.txt"
for path in \
  ./usr/bin/nimbrel-updater \
  ./usr/bin/nimbrel-scanner-sim \
  ./usr/lib/udev/rules.d/70-nimbrel-scanner.rules \
  ./usr/share/applications/org.nimbrel.updater.desktop \
  ./usr/share/icons/hicolor/scalable/apps/org.nimbrel.updater.svg \
  ./usr/share/icons/hicolor/48x48/apps/org.nimbrel.updater.png \
  ./usr/share/man/man1/nimbrel-updater.1.gz \
  ./usr/share/man/man1/nimbrel-scanner-sim.1.gz \
  ./usr/share/metainfo/org.nimbrel.updater.metainfo.xml \
  ./usr/share/doc/nimbrel-updater/copyright \
  ./usr/share/doc/nimbrel-updater/changelog.gz \
  ./usr/share/doc/nimbrel-updater/README.md; do
  grep -qxF "$path" "$tmp/paths.txt" || fail "the package lacks $path"
done
outside=$(grep -v -e '^\./$' -e '^\./usr/' "$tmp/paths.txt" || true)
[ -z "$outside" ] || fail "the package installs outside /usr: $outside"
grep -E '^-' "$tmp/contents.txt" | awk '$2 != "root/root" {print}' | grep . && fail "files not owned by root"

echo "== control"
dpkg-deb -I "$deb" | tee "$tmp/control.txt"
[ "$(dpkg-deb -f "$deb" Package)" = nimbrel-updater ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = 1.1.2.5 ] || fail "Version field"
[ -n "$(dpkg-deb -f "$deb" Section)" ] || fail "no Section field"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6widgets6 libusb-1.0-0; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == "$lib" ]] || fail "Depends lacks $lib: $depends"
done
if grep -q '^NIMBREL_IMAGE_DIR:PATH=$' "$build/CMakeCache.txt"; then
  grep -q 'stand-in firmware images' <<<"$(dpkg-deb -f "$deb" Description)" || fail "the description does not say stand-in images"
else
  grep -q "maker's firmware images" <<<"$(dpkg-deb -f "$deb" Description)" || fail "the description does not say maker's images"
fi
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  grep -q 'command -v udevadm' "$tmp/control/$script" || fail "$script does not look for udevadm"
done

echo "== unpacked (dpkg -x)"
root=$tmp/root
mkdir -p "$root" "$tmp/home"
dpkg -x "$deb" "$root"
updater=$root/usr/bin/nimbrel-updater
version=$(env -u XDG_STATE_HOME HOME="$tmp/home" QT_QPA_PLATFORM=offscreen timeout 20 "$updater" --version) ||
  fail "--version of the unpacked updater"
echo "$version"
[[ $version == "nimbrel-updater 1.1.2.5 "* ]] || fail "--version says '$version'"
env -u XDG_STATE_HOME HOME="$tmp/home" QT_QPA_PLATFORM=offscreen timeout 20 "$updater" --help >"$tmp/help.txt" ||
  fail "--help of the unpacked updater"
head -n 3 "$tmp/help.txt"
cmp -s "$tmp/help.txt" <("$build/src/nimbrel-updater" --help) || fail "the packaged --help differs from the build's"
timeout 20 "$root/usr/bin/nimbrel-scanner-sim" --help >/dev/null || fail "--help of the unpacked simulator"
[ -z "$(ls -A "$tmp/home")" ] || fail "--help or --version wrote into the home folder"

echo "== manual page against --help"
zcat "$root/usr/share/man/man1/nimbrel-updater.1.gz" | sed 's/\\-/-/g' >"$tmp/page.txt"
grep -oE '(^| )--?[A-Za-z][A-Za-z-]*' "$tmp/help.txt" | tr -d ' ' | sort -u >"$tmp/options.txt"
[ -s "$tmp/options.txt" ] || fail "no options found in --help"
while read -r option; do
  grep -q -e "^\.B $option\( \|$\)" "$tmp/page.txt" || fail "the manual page has no entry for $option"
done <"$tmp/options.txt"
# Every exit code line of --help, code and meaning, is an entry of the page.
# A long meaning goes on over further lines under its first: join them.
sed -n '/^Exit codes/,$p' "$tmp/help.txt" | tail -n +2 |
  awk '/^  [0-9]+  / { if (row != "") print row; row = $0; next } { sub(/^ +/, ""); row = row " " $0 } END { if (row != "") print row }' \
    >"$tmp/codes.txt"
[ "$(wc -l <"$tmp/codes.txt")" -ge 6 ] || fail "fewer than 6 exit codes in --help"
while read -r code meaning; do
  grep -qxF -- "$meaning" <<<"$(grep -A1 -x "\.B $code" "$tmp/page.txt")" || fail "the page lacks exit code $code: $meaning"
done <"$tmp/codes.txt"
# The README's exit-code table says the same, row by row.
sed -n 's/^ *| \([0-9][0-9]*\) | \(.*\) |$/\1  \2/p' "$root/usr/share/doc/nimbrel-updater/README.md" >"$tmp/readme-codes.txt"
sed 's/^ *//' "$tmp/codes.txt" | cmp -s - "$tmp/readme-codes.txt" ||
  fail "the README's exit-code table differs from --help: $(diff <(sed 's/^ *//' "$tmp/codes.txt") "$tmp/readme-codes.txt")"
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$root/usr/share/man/man1/nimbrel-updater.1.gz" "$root/usr/share/man/man1/nimbrel-scanner-sim.1.gz" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man reports: $warnings"
fi

echo "== hardening"
# Whole outputs first: grep -q ending a pipe early would fail it (pipefail).
for program in "$root/usr/bin/nimbrel-updater" "$root/usr/bin/nimbrel-scanner-sim"; do
  grep -q 'Type: *DYN' <<<"$(readelf -h "$program")" || fail "$program is not PIE"
  grep -q GNU_RELRO <<<"$(readelf -lW "$program")" || fail "$program has no RELRO"
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$(readelf -dW "$program")" || fail "$program is not linked with BIND_NOW"
  grep -q '__stack_chk_fail' <<<"$(readelf -W --dyn-syms "$program")" || fail "$program has no stack protector"
done
grep -qE '__[a-z_]+_chk@' <<<"$(readelf -W --dyn-syms "$root/usr/bin/nimbrel-updater")" || fail "no fortified functions"

echo "== desktop-file-validate, appstreamcli"
desktop-file-validate "$root/usr/share/applications/org.nimbrel.updater.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.nimbrel.updater.metainfo.xml" || fail "appstreamcli validate"

echo "== lintian"
set +e
lintian --allow-root --tag-display-limit 0 --display-info "$deb" >"$tmp/lintian.txt" 2>&1
set -e
cat "$tmp/lintian.txt"
grep -q '^E: ' "$tmp/lintian.txt" && fail "lintian reports errors"
grep -q '^W: ' "$tmp/lintian.txt" && fail "lintian reports warnings"
echo "package test passed: $(basename "$deb")"

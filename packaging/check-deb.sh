#!/usr/bin/env bash
# Checks a built station package before it goes to a board: the architecture it
# declares, the programs, units and configuration template it carries, and that every
# program really is built for that architecture (a host binary slipped into a board
# package would only fail on the board).
#
# Usage: check-deb.sh PACKAGE.deb
set -euo pipefail
deb=$1
fail() { echo "check-deb: $*" >&2; exit 1; }

arch=$(dpkg-deb -f "$deb" Architecture)
case $arch in
armhf) want_class=1 want_machine=40 ;;  # ELFCLASS32, EM_ARM
amd64) want_class=2 want_machine=62 ;;  # ELFCLASS64, EM_X86_64
*) fail "unexpected architecture '$arch'" ;;
esac

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
dpkg-deb -x "$deb" "$dir"
dpkg-deb -e "$deb" "$dir/DEBIAN"

for f in usr/bin/sensorhub usr/bin/ctrlweb usr/bin/streamview usr/bin/sercon usr/bin/capturetest \
	usr/lib/systemd/system/sensorhub.service usr/lib/systemd/system/ctrlweb.service \
	usr/share/qor-station/config.json usr/share/qor-station/www/index.html usr/share/qor-station/www/app.js \
	DEBIAN/postinst; do
	[[ -s $dir/$f ]] || fail "$f is missing or empty"
done

# ELF identification: byte 4 is the class; bytes 18-19 the machine, little-endian.
for p in "$dir"/usr/bin/*; do
	read -r class < <(od -An -tu1 -j4 -N1 "$p")
	read -r m0 m1 < <(od -An -tu1 -j18 -N2 "$p")
	[[ $class == "$want_class" && $((m0 + 256 * m1)) == "$want_machine" ]] ||
		fail "${p#"$dir"/} is not a program for $arch (class $class, machine $((m0 + 256 * m1)))"
done

# The units as systemd reads them, with the package's programs.
"$(dirname "$0")/check-units.sh" "$dir/usr/lib/systemd/system" "$dir/usr/bin"

# The template is the tested one (the configuration tests load it from the source tree).
cmp -s "$dir/usr/share/qor-station/config.json" "$(dirname "$0")/config.board.json" ||
	fail "usr/share/qor-station/config.json differs from packaging/config.board.json"
dpkg-deb -f "$deb" Depends | grep -qw libjs-three || fail "the package does not depend on libjs-three (the page's 3-D library)"
echo "check-deb: $(basename "$deb"): $arch, $(find "$dir/usr/bin" -type f | wc -l) programs, units and configuration present"

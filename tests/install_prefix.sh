#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses nothing but what landed there: builds the C
# hosts of examples/ with pkg-config and with find_package(kxftpc), runs them, runs the installed
# tool, reads the manual pages with man, runs the steps of docs/host-guide.md as written, and
# loads the bash completion.
#   install_prefix.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kxftpc-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_prefix: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name libkxftpc.so.1 -print -quit)")
[ -n "$libdir" ] || fail "no libkxftpc.so.1 under $prefix"
for f in "$libdir/libkxftpc.so" "$libdir/libkxftpc.so.1.0.0" "$prefix/include/kxftpc.h" \
         "$libdir/pkgconfig/kxftpc.pc" "$libdir/cmake/kxftpc/kxftpcConfig.cmake" \
         "$libdir/pkgconfig/kxftpc_tls.pc" "$prefix/include/kxftpc_tls.h" \
         "$prefix/bin/kxftpc" "$prefix/share/man/man1/kxftpc.1" \
         "$prefix/share/man/man3/kxftpc.3" "$prefix/share/man/man3/kxftpc_read_at.3" \
         "$prefix/share/bash-completion/completions/kxftpc"; do
    [ -e "$f" ] || fail "missing $f"
done
[ "$(readlink "$libdir/libkxftpc.so")" = libkxftpc.so.1 ] || fail "libkxftpc.so does not link to libkxftpc.so.1"
[ "$(readlink "$libdir/libkxftpc.so.1")" = libkxftpc.so.1.0.0 ] || fail "libkxftpc.so.1 does not link to the library"

# Only the prefix is searched: the source tree and the build tree stay out of sight.
mkdir "$work/src"
cp "$src"/examples/host.c "$src"/examples/linked.c "$src"/examples/CMakeLists.txt "$work/src/"

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion kxftpc)" = 1.0.0 ] || fail "pkg-config does not know kxftpc 1.0.0"
cc -std=c99 -Wall -Werror "$work/src/linked.c" $(pkg-config --cflags --libs kxftpc) -o "$work/linked-pc"
cc -std=c99 -Wall -Werror "$work/src/host.c" $(pkg-config --cflags kxftpc) -ldl -o "$work/host-pc"
LD_LIBRARY_PATH=$libdir "$work/linked-pc"
"$work/host-pc" "$libdir/libkxftpc.so.1" | tail -n 1

echo "== find_package"
cmake -S "$work/src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/linked"
"$work/cmake-build/host" "$libdir/libkxftpc.so.1" | tail -n 1

echo "== the installed tool"
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/kxftpc" --version)
echo "$version"
loaded=$(sed -n 's/^libkxftpc 1\.0\.0 (\(.*\))$/\1/p' <<<"$version")
[ "$(basename "$loaded")" = libkxftpc.so.1 ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libkxftpc.so.1")" ] \
    || fail "the installed tool did not load the installed libkxftpc.so.1"
"$prefix/bin/kxftpc" ls --fake ftp://any/music >/dev/null || fail "the installed tool cannot list"

echo "== man"
MANPATH=$prefix/share/man man -P cat kxftpc 2>/dev/null | grep -q "kxftpc ls" || fail "man kxftpc"
MANPATH=$prefix/share/man man -P cat 3 kxftpc_read_at 2>/dev/null | grep -q "kxftpc_read_at" \
    || fail "man 3 kxftpc_read_at"
MANPATH=$prefix/share/man man -P cat 3 kxftpc_tls_new 2>/dev/null | grep -q "kxftpc_tls_report" \
    || fail "man 3 kxftpc_tls_new"

echo "== the host guide's steps, as written but for the prefix"
# The shell block of the guide's first section, without its build line (the build is done):
# run in a clean environment, so every variable a step needs must be set by the guide itself.
steps=$(awk '/^## 0\./ {on = 1} on && /^```sh$/ {code = 1; next} code && /^```$/ {exit} code' \
        "$src/docs/host-guide.md" | tail -n +2)
[ -n "$steps" ] || fail "no shell block in section 0 of docs/host-guide.md"
steps=${steps//sudo /}
steps=${steps//\/opt\/kxftpc/$prefix}
steps=${steps//--install build /--install $build }
mkdir "$work/guide"
cp -r "$src/examples" "$work/guide/"
out=$(cd "$work/guide" && env -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH -u MANPATH \
      PATH="/usr/local/bin:/usr/bin:/bin" bash -e -c "$steps" 2>&1) \
    || fail "a step of the guide failed:
$out"
grep -q "Lo-fi Mornings/" <<<"$out" || fail "the guide's kxftpc ls listed nothing: $out"
grep -q "KXFTPC(1)" <<<"$out" || fail "the guide's man kxftpc found no page: $out"

echo "== bash completion"
words=$(bash -c 'source "$1"; COMP_WORDS=(kxftpc l); COMP_CWORD=1; _kxftpc; echo "${COMPREPLY[*]}"' \
        _ "$prefix/share/bash-completion/completions/kxftpc")
[ "$words" = ls ] || fail "completing \"kxftpc l\" gave \"$words\", not ls"
echo "install_prefix: every check passed"

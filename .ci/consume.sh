#!/usr/bin/env bash
# Installs libqv into a temporary prefix, moves the tree (the package files must
# not depend on where it was installed), then builds and runs a C and a C++
# host against it: once through pkg-config and once through find_package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
consumers="$root/tests/consumers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { printf 'consume: %s\n' "$*" >&2; exit 1; }

# The one place that holds the version.
version="$(sed -n 's/^project(qv VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[[ -n "$version" ]] || fail "no version in CMakeLists.txt"
major="${version%%.*}"

cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF -DQV_WERROR=ON
cmake --build "$work/build"
cmake --install "$work/build" --prefix "$work/staged"
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"

# ---- what the tree holds
[[ -f "$prefix/include/QVAPI.h" ]] || fail "header not installed"
for page in README error-text leak-report profile-format status-codes; do
  [[ -f "$prefix/share/doc/qv/$page.md" ]] || fail "$page.md not installed"
done
pc="$(find "$prefix" -name qv.pc -print -quit)"
[[ -n "$pc" ]] || fail "qv.pc not installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir="$(pkg-config --variable=libdir qv)"
[[ "$(pkg-config --modversion qv)" == "$version" ]] || fail "qv.pc does not say $version"
[[ "$(readlink "$libdir/libqv.so")" == "libqv.so.$major" ]] || fail "libqv.so link"
[[ "$(readlink "$libdir/libqv.so.$major")" == "libqv.so.$version" ]] || fail "libqv.so.$major link"
objdump -p "$libdir/libqv.so.$version" | grep -Eq "SONAME +libqv\.so\.$major\$" ||
  fail "soname is not libqv.so.$major"
echo "installed: libqv.so.$version, soname libqv.so.$major, qv.pc $version"

# ---- a consumer's output: its own line on stdout, an empty leak report on stderr
check_run() {
  local expected="$1"; shift
  "$@" >"$work/out" 2>"$work/err" || fail "$1 exited with $?"
  [[ "$(cat "$work/out")" == "$expected" ]] || fail "$1 printed: $(cat "$work/out")"
  printf 'mem use cnt:0\r\n' | cmp -s - "$work/err" || fail "$1 left: $(cat -A "$work/err")"
  echo "$expected"
}

# ---- through pkg-config; the prefix is not a system one, so the loader is told
flags=(-Wall -Wextra -Wpedantic -Werror)
# shellcheck disable=SC2046  # pkg-config prints one flag per word
"${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --cflags --libs qv) \
  -o "$work/c_pc"
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++17 "${flags[@]}" "$consumers/cpp/consumer.cpp" \
  $(pkg-config --cflags --libs qv) -o "$work/cpp_pc"
LD_LIBRARY_PATH="$libdir" check_run "C consumer: ok" "$work/c_pc"
LD_LIBRARY_PATH="$libdir" check_run "C++ consumer: ok" "$work/cpp_pc"

# ---- through find_package; CMake puts the imported library's folder in the rpath
for lang in c cpp; do
  cmake -S "$consumers/$lang" -B "$work/$lang-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/$lang-configure.log" ||
    { cat "$work/$lang-configure.log"; fail "find_package(qv) failed ($lang)"; }
  grep -q -- "-- Found qv $version\$" "$work/$lang-configure.log" ||
    fail "the CMake package does not say $version"
  cmake --build "$work/$lang-cmake"
done
check_run "C consumer: ok" "$work/c-cmake/c_consumer"
check_run "C++ consumer: ok" "$work/cpp-cmake/cpp_consumer"

# ---- the package version file refuses another major version
if cmake -S "$consumers/c" -B "$work/next-major" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DQV_WANTED_VERSION="$((major + 1)).0" >"$work/next-major.log" 2>&1; then
  fail "find_package(qv $((major + 1)).0) accepted $version"
fi
echo "find_package(qv $((major + 1)).0) refused, as it should be"
echo "consume: all green"

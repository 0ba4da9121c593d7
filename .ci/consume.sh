#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every way a project takes libqv, each building and running a C and a C++
# host (tests/consumers/):
#   shared     installed into a temporary prefix that is then moved (the
#              package files must not depend on where the tree was
#              installed); through pkg-config and through find_package
#   static     the same with BUILD_SHARED_LIBS=OFF: libqv.a, pkg-config
#              --static, and qv::qv carrying the header's static switch
#   add_subdirectory, FetchContent   libqv built inside the host's project
#   deb        the Debian package of cpack -G DEB, unpacked
# Run one of them with an argument: consume.sh static
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
consumers="$root/tests/consumers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { printf 'consume: %s\n' "$*" >&2; exit 1; }
step() { printf '\n---- %s\n' "$*"; }

# The one place that holds the version.
version="$(sed -n 's/^project(qv VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[[ -n "$version" ]] || fail "no version in CMakeLists.txt"
major="${version%%.*}"

# ---- a consumer's output: its own line on stdout, an empty leak report on stderr
check_run() {
  local expected="$1"; shift
  "$@" >"$work/out" 2>"$work/err" || fail "$1 exited with $?"
  [[ "$(cat "$work/out")" == "$expected" ]] || fail "$1 printed: $(cat "$work/out")"
  printf 'mem use cnt:0\r\n' | cmp -s - "$work/err" || fail "$1 left: $(cat -A "$work/err")"
  echo "$expected"
}

# Builds the library with the given extra options and installs it into a
# temporary prefix, moved afterwards to $work/<name>.
install_tree() {
  local name="$1"; shift
  cmake -S "$root" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF -DQV_WERROR=ON "$@" >"$work/$name.log" ||
    { cat "$work/$name.log"; fail "configure ($name)"; }
  cmake --build "$work/build-$name" >>"$work/$name.log" || { cat "$work/$name.log"; fail "build ($name)"; }
  cmake --install "$work/build-$name" --prefix "$work/staged" >>"$work/$name.log"
  mv "$work/staged" "$work/$name"
  for page in README.md LICENSE CHANGELOG.md api.md error-text.md leak-report.md \
    profile-format.md status-codes.md; do
    [[ -f "$work/$name/share/doc/qv/$page" ]] || fail "$page not installed ($name)"
  done
  [[ -f "$work/$name/include/QVAPI.h" ]] || fail "header not installed ($name)"
}

# Builds the C and C++ hosts against the package in the given prefix through
# find_package; CMake puts the imported library's folder in the rpath.
find_package_hosts() {
  local prefix="$1" name="$2"
  for lang in c cpp; do
    cmake -S "$consumers/$lang" -B "$work/$name-$lang" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/$name-$lang.log" ||
      { cat "$work/$name-$lang.log"; fail "find_package(qv) failed ($name, $lang)"; }
    grep -q -- "-- Found qv $version\$" "$work/$name-$lang.log" ||
      fail "the CMake package does not say $version ($name)"
    cmake --build "$work/$name-$lang" >/dev/null
  done
  check_run "C consumer: ok" "$work/$name-c/c_consumer"
  check_run "C++ consumer: ok" "$work/$name-cpp/cpp_consumer"
}

# A host must not load the library from anywhere: the static hosts need no
# libqv.so at all, and nobody needs the C++ runtime through libqv.
needs() { objdump -p "$1" | sed -n 's/^ *NEEDED *//p'; }

flags=(-Wall -Wextra -Wpedantic -Werror)

consume_shared() {
  step "installed shared library"
  install_tree shared
  local prefix="$work/shared" pc libdir
  pc="$(find "$prefix" -name qv.pc -print -quit)"
  [[ -n "$pc" ]] || fail "qv.pc not installed"
  export PKG_CONFIG_PATH="$(dirname "$pc")"
  libdir="$(pkg-config --variable=libdir qv)"
  [[ "$(pkg-config --modversion qv)" == "$version" ]] || fail "qv.pc does not say $version"
  [[ "$(readlink "$libdir/libqv.so")" == "libqv.so.$major" ]] || fail "libqv.so link"
  [[ "$(readlink "$libdir/libqv.so.$major")" == "libqv.so.$version" ]] || fail "libqv.so.$major link"
  objdump -p "$libdir/libqv.so.$version" | grep -Eq "SONAME +libqv\.so\.$major\$" ||
    fail "soname is not libqv.so.$major"
  if needs "$libdir/libqv.so.$version" | grep -Eq 'libstdc\+\+|libgcc_s'; then
    fail "the installed library needs the C++ runtime: $(needs "$libdir/libqv.so.$version" | tr '\n' ' ')"
  fi
  echo "installed: libqv.so.$version, soname libqv.so.$major, qv.pc $version," \
    "needs $(needs "$libdir/libqv.so.$version" | tr '\n' ' ')"

  # The prefix is not a system one, so the loader is told.
  # shellcheck disable=SC2046  # pkg-config prints one flag per word
  "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --cflags --libs qv) \
    -o "$work/c_pc"
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 "${flags[@]}" "$consumers/cpp/consumer.cpp" \
    $(pkg-config --cflags --libs qv) -o "$work/cpp_pc"
  LD_LIBRARY_PATH="$libdir" check_run "C consumer: ok" "$work/c_pc"
  LD_LIBRARY_PATH="$libdir" check_run "C++ consumer: ok" "$work/cpp_pc"
  if needs "$work/c_pc" | grep -q 'libstdc++'; then fail "the C host needs libstdc++"; fi

  find_package_hosts "$prefix" shared

  # The package version file refuses another major version.
  if cmake -S "$consumers/c" -B "$work/next-major" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DQV_WANTED_VERSION="$((major + 1)).0" >"$work/next-major.log" 2>&1; then
    fail "find_package(qv $((major + 1)).0) accepted $version"
  fi
  echo "find_package(qv $((major + 1)).0) refused, as it should be"
  unset PKG_CONFIG_PATH
}

consume_static() {
  step "installed static library"
  install_tree static -DBUILD_SHARED_LIBS=OFF
  local prefix="$work/static" pc libdir cflags
  pc="$(find "$prefix" -name qv.pc -print -quit)"
  [[ -n "$pc" ]] || fail "qv.pc not installed (static)"
  export PKG_CONFIG_PATH="$(dirname "$pc")"
  libdir="$(pkg-config --variable=libdir qv)"
  [[ -f "$libdir/libqv.a" ]] || fail "libqv.a not installed"
  [[ -z "$(find "$prefix" -name 'libqv.so*' -print -quit)" ]] || fail "a static build installed libqv.so"
  cflags="$(pkg-config --static --cflags qv)"
  [[ " $cflags " == *" -DQV_STATIC "* ]] || fail "pkg-config --static --cflags lacks -DQV_STATIC: $cflags"
  echo "installed: libqv.a; pkg-config --static: $cflags $(pkg-config --static --libs qv)"

  # A C host links with the C driver: libqv.a must need nothing of libstdc++.
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" \
    $(pkg-config --static --cflags --libs qv) -o "$work/c_static"
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 "${flags[@]}" "$consumers/cpp/consumer.cpp" \
    $(pkg-config --static --cflags --libs qv) -o "$work/cpp_static"
  check_run "C consumer: ok" "$work/c_static"
  check_run "C++ consumer: ok" "$work/cpp_static"
  if needs "$work/c_static" | grep -Eq 'libqv|libstdc\+\+'; then
    fail "the static C host needs: $(needs "$work/c_static" | tr '\n' ' ')"
  fi

  find_package_hosts "$prefix" static
  grep -q 'QV_STATIC' "$work/static-c/compile_commands.json" 2>/dev/null ||
    grep -rq -- '-DQV_STATIC' "$work/static-c/build.ninja" ||
    fail "qv::qv gave the C host no QV_STATIC"
  unset PKG_CONFIG_PATH
}

consume_subproject() {
  local how="$1"
  step "$how"
  local extra=()
  if [[ "$how" == FetchContent ]]; then
    # A source archive of the tree as it stands, as a release would be.
    tar -C "$root" --exclude=./build --exclude=./.git -czf "$work/qv-src.tar.gz" .
    extra=(-DQV_SOURCE_ARCHIVE="$work/qv-src.tar.gz")
  fi
  cmake -S "$consumers/subproject" -B "$work/$how" -G Ninja -DQV_HOW="$how" \
    -DQV_SOURCE_DIR="$root" "${extra[@]}" >"$work/$how.log" ||
    { cat "$work/$how.log"; fail "configure ($how)"; }
  cmake --build "$work/$how" >>"$work/$how.log" || { cat "$work/$how.log"; fail "build ($how)"; }
  check_run "C consumer: ok" "$work/$how/c_consumer"
  check_run "C++ consumer: ok" "$work/$how/cpp_consumer"
}

# The Debian package's contents are unpacked into a folder and serve the hosts
# from there, and its dependencies are checked; it is installed for real only
# where QV_CONSUME_INSTALL_DEB=1 says the machine may be changed.
consume_deb() {
  step "Debian package (cpack -G DEB)"
  cmake -S "$root" -B "$work/build-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF -DQV_WERROR=ON >"$work/deb.log" ||
    { cat "$work/deb.log"; fail "configure (deb)"; }
  cmake --build "$work/build-deb" >>"$work/deb.log" || { cat "$work/deb.log"; fail "build (deb)"; }
  (cd "$work/build-deb" && cpack -G DEB >>"$work/deb.log") || { cat "$work/deb.log"; fail "cpack"; }
  local deb
  deb="$(find "$work/build-deb" -maxdepth 1 -name 'libqv_*.deb' -print -quit)"
  [[ -n "$deb" ]] || fail "cpack made no libqv_*.deb"
  [[ "$(dpkg-deb --field "$deb" Version)" == "$version" ]] || fail "the package is not version $version"
  [[ "$(dpkg-deb --field "$deb" Depends)" == "libc6 (>= 2.34)" ]] ||
    fail "the package depends on: $(dpkg-deb --field "$deb" Depends)"
  dpkg-deb -x "$deb" "$work/deb-root"
  for f in usr/include/QVAPI.h "usr/lib/libqv.so.$version" usr/lib/pkgconfig/qv.pc \
    usr/lib/cmake/qv/qvConfig.cmake usr/share/doc/qv/LICENSE; do
    [[ -e "$work/deb-root/$f" ]] || fail "the package lacks /$f"
  done
  echo "$(basename "$deb"): Depends $(dpkg-deb --field "$deb" Depends)"
  export PKG_CONFIG_PATH="$work/deb-root/usr/lib/pkgconfig"
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --cflags --libs qv) \
    -o "$work/c_deb"
  LD_LIBRARY_PATH="$work/deb-root/usr/lib" check_run "C consumer: ok" "$work/c_deb"
  find_package_hosts "$work/deb-root/usr" deb
  unset PKG_CONFIG_PATH
  # On a machine that is there for this run only (CI says so), the package is
  # installed for real, the hosts are built against the system's copy and run
  # without a search path of their own, and the package is removed again.
  if [[ "${QV_CONSUME_INSTALL_DEB:-0}" == 1 ]]; then
    dpkg -i "$deb" >>"$work/deb.log" || { cat "$work/deb.log"; fail "dpkg -i"; }
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --cflags --libs qv) \
      -o "$work/c_deb_installed"
    check_run "C consumer: ok" "$work/c_deb_installed"
    find_package_hosts /usr deb-installed
    dpkg -r libqv >>"$work/deb.log" || { cat "$work/deb.log"; fail "dpkg -r"; }
    echo "installed with dpkg -i, the hosts ran against it, removed with dpkg -r"
  fi
}

ways=("$@")
((${#ways[@]})) || ways=(shared static add_subdirectory FetchContent deb)
for way in "${ways[@]}"; do
  case "$way" in
    shared) consume_shared ;;
    static) consume_static ;;
    add_subdirectory | FetchContent) consume_subproject "$way" ;;
    deb) consume_deb ;;
    *) fail "unknown way '$way': shared, static, add_subdirectory, FetchContent or deb" ;;
  esac
done
echo "consume: all green (${ways[*]})"

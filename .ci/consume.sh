#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every way a project takes libqv, each building and running a C and a C++
# host (tests/consumers/):
#   shared     installed into a temporary prefix that is then moved (the
#              package files must not depend on where the tree was
#              installed); through pkg-config and through find_package
#   static     the same with BUILD_SHARED_LIBS=OFF: libqv.a, pkg-config
#              --static, and qv::qv carrying the header's static switch
#   both       the shared and the static library installed into one prefix:
#              find_package and pkg-config choose either
#   add_subdirectory   libqv built inside the host's project; the host's
#              install carries the runtime library, and only that; the host's
#              build makes nothing of libqv's tests; the library links with
#              -Wl,--no-as-needed and needs the C library only; a C++ host
#              built with -fsanitize=address links it
#   parent-warnings   add_subdirectory under a parent whose flags turn on
#              every conversion and shadowing warning as an error, with gcc
#              and with clang
#   FetchContent   the same from the source archive of the dist target,
#              made in a clone that holds untracked files: the archive holds
#              the tracked files alone
#   deb        the Debian packages of cpack -G DEB (libqv1, libqv-dev), built
#              with Debian's build flags, checked by lintian, unpacked
#   reproducible   two clones in two folders, two build folders: the
#              library, the Debian packages, the source archive and the DLL
#              are byte for byte the same
#   windows-static   the static library for Windows (mingw-w64) installs, and
#              a host links it through pkg-config --static
# Run some of them with arguments: consume.sh static both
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

# Builds the library with the given extra options in $work/build-<name>,
# once.
build_tree() {
  local name="$1"; shift
  [[ -d "$work/build-$name" ]] && return 0
  cmake -S "$root" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF -DQV_WERROR=ON "$@" >"$work/$name.log" ||
    { cat "$work/$name.log"; fail "configure ($name)"; }
  cmake --build "$work/build-$name" >>"$work/$name.log" || { cat "$work/$name.log"; fail "build ($name)"; }
}

# Builds the library with the given extra options and installs it into a
# temporary prefix, moved afterwards to $work/<name>.
install_tree() {
  local name="$1"; shift
  build_tree "$name" "$@"
  cmake --install "$work/build-$name" --prefix "$work/staged" >>"$work/$name.log"
  mv "$work/staged" "$work/$name"
  for page in README.md LICENSE CHANGELOG.md SECURITY.md api.md error-text.md leak-report.md \
    profile-format.md status-codes.md; do
    [[ -f "$work/$name/share/doc/qv/$page" ]] || fail "$page not installed ($name)"
  done
  [[ -f "$work/$name/include/QVAPI.h" ]] || fail "header not installed ($name)"
}

# Builds the C and C++ hosts against the package in the given prefix through
# find_package, with any further options given; CMake puts the imported
# library's folder in the rpath.
find_package_hosts() {
  local prefix="$1" name="$2"; shift 2
  for lang in c cpp; do
    cmake -S "$consumers/$lang" -B "$work/$name-$lang" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/$name-$lang.log" ||
      { cat "$work/$name-$lang.log"; fail "find_package(qv) failed ($name, $lang)"; }
    grep -q -- "-- Found qv $version (" "$work/$name-$lang.log" ||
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
  PKG_CONFIG_PATH="$(dirname "$pc")"
  export PKG_CONFIG_PATH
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
  # The package's target names its include folder once.
  local includes
  includes="$(sed -n 's/^ *INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"$/\1/p' "$libdir/cmake/qv/qv-shared-targets.cmake")"
  [[ "$includes" == '${_IMPORT_PREFIX}/include' ]] ||
    fail "qv::qv's INTERFACE_INCLUDE_DIRECTORIES: $includes"
  echo "qv::qv's INTERFACE_INCLUDE_DIRECTORIES: $includes"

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
  PKG_CONFIG_PATH="$(dirname "$pc")"
  export PKG_CONFIG_PATH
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

# The shared and the static library installed into one prefix: neither
# overwrites the other's package files, and each host gets the one it asks for.
consume_both() {
  step "shared and static installed into one prefix"
  build_tree shared
  build_tree static -DBUILD_SHARED_LIBS=OFF
  local prefix="$work/both" pc libdir
  cmake --install "$work/build-shared" --prefix "$prefix" >"$work/both.log"
  cmake --install "$work/build-static" --prefix "$prefix" >>"$work/both.log"
  pc="$(find "$prefix" -name qv.pc -print -quit)"
  libdir="$(dirname "$(dirname "$pc")")"
  for f in libqv.a "libqv.so.$version" cmake/qv/qv-shared-targets.cmake cmake/qv/qv-static-targets.cmake; do
    [[ -e "$libdir/$f" ]] || fail "the shared and the static install left no $f"
  done

  # CMake: the shared library unless the host asks for the static one.
  find_package_hosts "$prefix" both-default
  needs "$work/both-default-c/c_consumer" | grep -q "^libqv\.so\.$major\$" ||
    fail "find_package(qv) without a choice did not give the shared library"
  local how
  for how in "-DQV_WANTED_COMPONENTS=static" "-DQV_SHARED_LIBS=OFF" "-DBUILD_SHARED_LIBS=OFF"; do
    find_package_hosts "$prefix" "both-static${how%%=*}" "$how"
    if needs "$work/both-static${how%%=*}-c/c_consumer" | grep -q libqv; then
      fail "find_package(qv) with $how gave the shared library"
    fi
    grep -rq -- '-DQV_STATIC' "$work/both-static${how%%=*}-c/build.ninja" ||
      fail "find_package(qv) with $how gave no QV_STATIC"
    echo "find_package(qv) with $how: libqv.a"
  done
  find_package_hosts "$prefix" both-shared -DQV_WANTED_COMPONENTS=shared
  needs "$work/both-shared-c/c_consumer" | grep -q "^libqv\.so\.$major\$" ||
    fail "find_package(qv COMPONENTS shared) did not give the shared library"
  if cmake -S "$consumers/c" -B "$work/both-neither" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DQV_WANTED_COMPONENTS=plugin >"$work/both-neither.log" 2>&1; then
    fail "find_package(qv COMPONENTS plugin) succeeded"
  fi

  # pkg-config: -lqv takes the shared library; --static adds what a static
  # link needs (the thread library, the header's static switch).
  PKG_CONFIG_PATH="$(dirname "$pc")"
  export PKG_CONFIG_PATH
  [[ " $(pkg-config --cflags qv) " != *" -DQV_STATIC "* ]] || fail "pkg-config --cflags says -DQV_STATIC"
  [[ " $(pkg-config --static --cflags qv) " == *" -DQV_STATIC "* ]] ||
    fail "pkg-config --static --cflags lacks -DQV_STATIC"
  [[ " $(pkg-config --static --libs qv) " == *" -pthread "* ]] ||
    fail "pkg-config --static --libs lacks -pthread"
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --cflags --libs qv) \
    -o "$work/c_both_shared"
  LD_LIBRARY_PATH="$libdir" check_run "C consumer: ok" "$work/c_both_shared"
  needs "$work/c_both_shared" | grep -q "^libqv\.so\.$major\$" || fail "pkg-config qv did not link libqv.so"
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c99 "${flags[@]}" -static "$consumers/c/consumer.c" \
    $(pkg-config --static --cflags --libs qv) -o "$work/c_both_static"
  check_run "C consumer: ok" "$work/c_both_static"
  # shellcheck disable=SC2046
  "${CXX:-c++}" -std=c++17 "${flags[@]}" -static "$consumers/cpp/consumer.cpp" \
    $(pkg-config --static --cflags --libs qv) -o "$work/cpp_both_static"
  check_run "C++ consumer: ok" "$work/cpp_both_static"
  echo "pkg-config qv: libqv.so; pkg-config --static qv with -static: libqv.a"
  unset PKG_CONFIG_PATH
}

consume_subproject() {
  local how="$1"
  step "$how"
  local extra=()
  if [[ "$how" == FetchContent ]]; then
    # The release's source archive, made by the dist target of a clone that
    # holds an untracked file, which must stay out of it.
    git clone -q "$root" "$work/source-clone" || fail "git clone $root"
    echo "local notes" >"$work/source-clone/notes.txt"
    mkdir -p "$work/source-clone/docs/drafts" && echo "draft" >"$work/source-clone/docs/drafts/next.md"
    cmake -S "$work/source-clone" -B "$work/build-source" -G Ninja -DQV_BUILD_TESTS=OFF \
      -DQV_BUILD_EXAMPLES=OFF >"$work/source.log" || { cat "$work/source.log"; fail "configure (source)"; }
    cmake --build "$work/build-source" --target dist >>"$work/source.log" ||
      { cat "$work/source.log"; fail "cmake --build --target dist"; }
    local archive="$work/build-source/qv-$version.tar.gz" size
    [[ -f "$archive" ]] || fail "the source package is not qv-$version.tar.gz"
    size="$(stat -c %s "$archive")"
    ((size < 5 * 1024 * 1024)) || fail "the source package has $size bytes"
    tar -tzf "$archive" >"$work/source.list"
    grep -qvx "qv-$version/.*" "$work/source.list" && fail "the source package has entries outside qv-$version/"
    grep -qx "qv-$version/CMakeLists.txt" "$work/source.list" || fail "the source package has no qv-$version/CMakeLists.txt"
    grep -q "^qv-$version/fuzz/corpus/" "$work/source.list" || fail "the source package has no fuzz corpora"
    if grep -Eq "^qv-$version/(notes\.txt|docs/drafts/)" "$work/source.list"; then
      fail "the source package holds untracked files: $(grep -E "notes\.txt|drafts" "$work/source.list" | tr '\n' ' ')"
    fi
    # Exactly what git tracks: the same list of files.
    git -C "$work/source-clone" ls-files | sed "s|^|qv-$version/|" | sort >"$work/tracked.list"
    grep -v '/$' "$work/source.list" | sort | cmp -s - "$work/tracked.list" ||
      fail "the source package differs from the tracked files: $(grep -v '/$' "$work/source.list" | sort | diff - "$work/tracked.list" | head -5 | tr '\n' ' ')"
    # cpack's own source package, which took the work tree, points at dist.
    if (cd "$work/build-source" && cpack --config CPackSourceConfig.cmake >"$work/cpack-source.log" 2>&1); then
      fail "cpack --config CPackSourceConfig.cmake made a package of the work tree"
    fi
    grep -q -- "--target dist" "$work/cpack-source.log" || fail "cpack's source package does not point at dist"
    if grep -Eq "^qv-$version/(build[^/]*|\.git|_CPack_Packages)(/|$)|wineprefix/" "$work/source.list"; then
      fail "the source package holds: $(grep -E "/(build[^/]*|\.git|_CPack_Packages)(/|$)|wineprefix/" "$work/source.list" | head -3)"
    fi
    echo "qv-$version.tar.gz: $size bytes, $(wc -l <"$work/source.list") entries under qv-$version/"
    extra=(-DQV_SOURCE_ARCHIVE="$archive")
  fi
  cmake -S "$consumers/subproject" -B "$work/$how" -G Ninja -DQV_HOW="$how" \
    -DQV_SOURCE_DIR="$root" "${extra[@]}" >"$work/$how.log" ||
    { cat "$work/$how.log"; fail "configure ($how)"; }
  cmake --build "$work/$how" >>"$work/$how.log" || { cat "$work/$how.log"; fail "build ($how)"; }
  check_run "C consumer: ok" "$work/$how/c_consumer"
  check_run "C++ consumer: ok" "$work/$how/cpp_consumer"
  if [[ -n "$(find "$work/$how" -name 'libqv_internal*' -print -quit)" ]]; then
    fail "the host's build made libqv_internal, which only libqv's tests use"
  fi

  # The host's install gives programs that start: the runtime library comes
  # along, the development files do not, unless QV_INSTALL_DEV says so.
  cmake --install "$work/$how" --prefix "$work/$how-installed" >>"$work/$how.log"
  local installed="$work/$how-installed"
  [[ -n "$(find "$installed" -name "libqv.so.$major" -print -quit)" ]] ||
    fail "the host's install left out libqv.so.$major ($how)"
  if [[ -n "$(find "$installed" \( -name QVAPI.h -o -name libqv.so -o -name qv.pc -o -name 'qv*.cmake' \) -print -quit)" ]]; then
    fail "the host's install carried development files: $(find "$installed" -type f | tr '\n' ' ')"
  fi
  check_run "C consumer: ok" "$installed/bin/c_consumer"
  check_run "C++ consumer: ok" "$installed/bin/cpp_consumer"
  echo "the host's install: $(cd "$installed" && find . -type f -o -type l | sort | tr '\n' ' ')"
  if [[ "$how" == add_subdirectory ]]; then
    {
      cmake -S "$consumers/subproject" -B "$work/$how" -DQV_INSTALL_DEV=ON
      cmake --build "$work/$how"
      cmake --install "$work/$how" --prefix "$work/$how-dev"
    } >>"$work/$how.log"
    for f in include/QVAPI.h lib/libqv.so lib/pkgconfig/qv.pc lib/cmake/qv/qvConfig.cmake; do
      [[ -e "$work/$how-dev/$f" ]] || fail "QV_INSTALL_DEV=ON did not install $f"
    done
    echo "with QV_INSTALL_DEV=ON the host's install carries the development files too"
    consume_parent_flags
  fi
}

# Parents with flags of their own: a linker that keeps every library it is
# given, and AddressSanitizer in the C++ flags.
consume_parent_flags() {
  step "add_subdirectory with -Wl,--no-as-needed"
  cmake -S "$consumers/subproject" -B "$work/no-as-needed" -G Ninja -DQV_SOURCE_DIR="$root" \
    -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--no-as-needed >"$work/no-as-needed.log" ||
    { cat "$work/no-as-needed.log"; fail "configure (no-as-needed)"; }
  cmake --build "$work/no-as-needed" >>"$work/no-as-needed.log" ||
    { cat "$work/no-as-needed.log"; fail "build (no-as-needed)"; }
  local library
  library="$(find "$work/no-as-needed" -name "libqv.so.$version" -print -quit)"
  # The C runtime: the C library and the loader (thread-local storage).
  if needs "$library" | grep -Evq '^(libc\.so\.6|ld-linux[-.a-z0-9_]*\.so\.[0-9]+)$'; then
    fail "linked with --no-as-needed, libqv needs: $(needs "$library" | tr '\n' ' ')"
  fi
  echo "linked with --no-as-needed, libqv.so.$version needs $(needs "$library" | tr '\n' ' ')"

  step "add_subdirectory in a C++ host built with -fsanitize=address"
  cmake -S "$consumers/subproject" -B "$work/asan" -G Ninja -DQV_SOURCE_DIR="$root" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address >"$work/asan.log" ||
    { cat "$work/asan.log"; fail "configure (asan)"; }
  cmake --build "$work/asan" >>"$work/asan.log" || { cat "$work/asan.log"; fail "build (asan)"; }
  library="$(find "$work/asan" -name "libqv.so.$version" -print -quit)"
  needs "$library" | grep -q '^libasan\.so' || fail "the sanitized libqv does not load libasan"
  ASAN_OPTIONS=detect_leaks=0 check_run "C++ consumer: ok" "$work/asan/cpp_consumer"
}

# A parent that embeds the library compiles its sources with the parent's
# own flags: every warning that a careful parent turns on, as errors, with
# gcc and with clang. Only the library is built: the hosts are the parent's.
consume_parent_warnings() {
  local strict="-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror"
  local pair c cxx
  for pair in gcc:g++ clang-14:clang++-14; do
    c="${pair%%:*}" cxx="${pair##*:}"
    step "add_subdirectory under a parent's $strict, with $c"
    command -v "$c" >/dev/null || fail "$c is missing"
    cmake -S "$consumers/subproject" -B "$work/warnings-$c" -G Ninja -DQV_SOURCE_DIR="$root" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$c" -DCMAKE_CXX_COMPILER="$cxx" \
      "-DCMAKE_C_FLAGS=$strict" "-DCMAKE_CXX_FLAGS=$strict" >"$work/warnings-$c.log" ||
      { cat "$work/warnings-$c.log"; fail "configure (parent's warnings, $c)"; }
    cmake --build "$work/warnings-$c" --target qv >>"$work/warnings-$c.log" 2>&1 ||
      { grep -E -A3 'warning|error' "$work/warnings-$c.log" | head -40; fail "the library's sources warn under a parent's flags ($c)"; }
    echo "libqv builds clean with $c under $strict"
  done
}

# The Debian packages, built as Debian builds (its build flags, warnings as
# errors, installed under /usr), checked by lintian; their contents are
# unpacked into a folder and serve the hosts from there. They are installed
# for real only where QV_CONSUME_INSTALL_DEB=1 says the machine may be changed.
consume_deb() {
  step "Debian packages (cpack -G DEB)"
  command -v dpkg-buildflags >/dev/null || fail "dpkg-buildflags is missing (apt-get install dpkg-dev)"
  command -v lintian >/dev/null || fail "lintian is missing (apt-get install lintian)"
  local multiarch
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  (
    # CMake reads no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE=2)
    # go with the compilers', as Debian's own CMake builds pass them. Every
    # hardening flag, immediate binding among them (lintian asks for it).
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
    export CFLAGS CXXFLAGS LDFLAGS
    [[ "$CXXFLAGS" == *-D_FORTIFY_SOURCE=2* ]] || fail "dpkg-buildflags gave no _FORTIFY_SOURCE=2"
    [[ "$LDFLAGS" == *-z,now* ]] || fail "dpkg-buildflags gave no -z now"
    cmake -S "$root" -B "$work/build-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX=/usr -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF -DQV_WERROR=ON \
      >"$work/deb.log" || { cat "$work/deb.log"; fail "configure (deb)"; }
  )
  cmake --build "$work/build-deb" >>"$work/deb.log" ||
    { cat "$work/deb.log"; fail "build (deb) with Debian's build flags"; }
  (cd "$work/build-deb" && cpack -G DEB >>"$work/deb.log") || { cat "$work/deb.log"; fail "cpack"; }
  local runtime dev arch
  arch="$(dpkg --print-architecture)"
  runtime="$work/build-deb/libqv${major}_${version}_$arch.deb"
  dev="$work/build-deb/libqv-dev_${version}_$arch.deb"
  [[ -f "$runtime" && -f "$dev" ]] || fail "cpack made: $(cd "$work/build-deb" && ls ./*.deb)"
  for deb in "$runtime" "$dev"; do
    [[ "$(dpkg-deb --field "$deb" Version)" == "$version" ]] || fail "$(basename "$deb") is not version $version"
    [[ "$(dpkg-deb --field "$deb" Maintainer)" =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\>$ ]] ||
      fail "$(basename "$deb"): Maintainer $(dpkg-deb --field "$deb" Maintainer)"
  done
  for deb in "$runtime" "$dev"; do
    [[ "$(dpkg-deb --field "$deb" Homepage)" == https://* ]] || fail "$(basename "$deb") has no Homepage"
  done
  [[ "$(dpkg-deb --field "$runtime" Multi-Arch)" == same ]] ||
    fail "libqv$major is not Multi-Arch: same ($(dpkg-deb --field "$runtime" Multi-Arch))"
  # The C library dependency is the one dpkg-shlibdeps reads from the library.
  mkdir -p "$work/shlibdeps/debian"
  printf 'Source: libqv\n\nPackage: libqv%s\nArchitecture: any\n' "$major" >"$work/shlibdeps/debian/control"
  dpkg-deb -x "$runtime" "$work/shlibdeps/root"
  local shlibdeps
  shlibdeps="$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "root/usr/lib/$multiarch/libqv.so.$version" 2>/dev/null)"
  [[ "$shlibdeps" == "shlibs:Depends=libc6 "* ]] || fail "dpkg-shlibdeps says: $shlibdeps"
  [[ "$(dpkg-deb --field "$runtime" Depends)" == "${shlibdeps#shlibs:Depends=}" ]] ||
    fail "libqv$major depends on: $(dpkg-deb --field "$runtime" Depends); dpkg-shlibdeps: ${shlibdeps#shlibs:Depends=}"
  [[ "$(dpkg-deb --field "$dev" Depends)" == "libqv$major (= $version)" ]] ||
    fail "libqv-dev depends on: $(dpkg-deb --field "$dev" Depends)"
  dpkg-deb --info "$runtime" shlibs | grep -qx "libqv $major libqv$major (>= $version)" ||
    fail "libqv$major's shlibs: $(dpkg-deb --info "$runtime" shlibs)"
  dpkg-deb --info "$runtime" triggers | grep -qx "activate-noawait ldconfig" ||
    fail "libqv$major activates no ldconfig trigger"
  dpkg-deb -x "$runtime" "$work/deb-runtime"
  dpkg-deb -x "$dev" "$work/deb-dev"
  for f in "usr/lib/$multiarch/libqv.so.$version" "usr/lib/$multiarch/libqv.so.$major" \
    "usr/share/doc/libqv$major/copyright" "usr/share/doc/libqv$major/changelog.gz"; do
    [[ -e "$work/deb-runtime/$f" ]] || fail "libqv$major lacks /$f"
  done
  for f in usr/include/QVAPI.h "usr/lib/$multiarch/libqv.so" "usr/lib/$multiarch/pkgconfig/qv.pc" \
    "usr/lib/$multiarch/cmake/qv/qvConfig.cmake" usr/share/doc/libqv-dev/copyright \
    usr/share/doc/libqv-dev/changelog.gz; do
    [[ -e "$work/deb-dev/$f" || -L "$work/deb-dev/$f" ]] || fail "libqv-dev lacks /$f"
  done
  if [[ -n "$(cd "$work/deb-runtime" && find . -name '*.h' -o -name libqv.so -o -name '*.pc')" ]]; then
    fail "libqv$major holds development files"
  fi
  if objdump -h "$work/deb-runtime/usr/lib/$multiarch/libqv.so.$version" | grep -q '\.debug_'; then
    fail "libqv.so.$version in the package is not stripped"
  fi
  # lintian at its most thorough (pedantic, informational and experimental
  # tags): every tag it gives is one of those explained here.
  #   maintscript-calls-ldconfig  CPack 3.25 writes a postinst and a postrm
  #     that call ldconfig for any library under /usr/lib; the package's
  #     ldconfig trigger does the same once dpkg is done, so the calls are
  #     redundant and harmless. Scripts of the package's own would stop them,
  #     and would be empty.
  local explained='maintscript-calls-ldconfig'
  lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
    "$runtime" "$dev" >"$work/lintian.txt" 2>&1 || true
  grep -v 'running with root privileges' "$work/lintian.txt" || true
  if grep -E '^[EWIPX]: ' "$work/lintian.txt" | grep -Evq ": ($explained)( |$)"; then
    fail "lintian: $(grep -E '^[EWIPX]: ' "$work/lintian.txt" | grep -Ev ": ($explained)( |$)" | tr '\n' ' ')"
  fi
  echo "$(basename "$runtime") and $(basename "$dev"): lintian --pedantic gives no tag but those explained"
  # The manual pages go in compressed, the links leading to compressed pages.
  [[ -f "$work/deb-dev/usr/share/man/man3/qv_files.3.gz" && -L "$work/deb-dev/usr/share/man/man3/QV_LoadFile.3.gz" ]] ||
    fail "libqv-dev lacks the compressed manual pages"

  # The unpacked tree: the .pc names /usr, which pkg-config is told is here.
  mkdir -p "$work/deb-root"
  cp -a "$work/deb-runtime/." "$work/deb-dev/." "$work/deb-root/"
  local lib="$work/deb-root/usr/lib/$multiarch"
  export PKG_CONFIG_PATH="$lib/pkgconfig"
  # shellcheck disable=SC2046
  "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" \
    $(pkg-config --define-variable=prefix="$work/deb-root/usr" --cflags --libs qv) -o "$work/c_deb"
  LD_LIBRARY_PATH="$lib" check_run "C consumer: ok" "$work/c_deb"
  find_package_hosts "$work/deb-root/usr" deb
  unset PKG_CONFIG_PATH
  # On a machine that is there for this run only (CI says so), the packages
  # are installed for real, the hosts are built against the system's copy and
  # run without a search path of their own, and the packages are removed.
  if [[ "${QV_CONSUME_INSTALL_DEB:-0}" == 1 ]]; then
    dpkg -i "$runtime" "$dev" >>"$work/deb.log" || { cat "$work/deb.log"; fail "dpkg -i"; }
    ldconfig -p | grep -q "libqv\.so\.$major " || fail "the loader's cache does not list libqv.so.$major"
    [[ "$(pkg-config --cflags --libs qv)" =~ ^\ *-lqv\ *$ ]] ||
      fail "pkg-config --cflags --libs qv says: $(pkg-config --cflags --libs qv)"
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --cflags --libs qv) \
      -o "$work/c_deb_installed"
    check_run "C consumer: ok" "$work/c_deb_installed"
    find_package_hosts /usr deb-installed
    dpkg --purge libqv-dev "libqv$major" >>"$work/deb.log" || { cat "$work/deb.log"; fail "dpkg --purge"; }
    echo "installed with dpkg -i (pkg-config --cflags --libs qv: -lqv), the hosts ran against it, removed with dpkg --purge"
  fi
}

# Two clones of the checked-out commit, in folders of different names and
# depths, each built in a build folder of its own name (one inside the
# clone, one beside it), without SOURCE_DATE_EPOCH: every artifact must come
# out byte for byte the same. The library as Debian builds it, unstripped,
# and its two packages; the source archive; the DLL with its debug
# information, its debug file and both import libraries, and the stripped
# DLL that its install writes.
consume_reproducible() {
  step "two clones in two folders build the same bytes"
  local side clone build
  for side in one two; do
    if [[ "$side" == one ]]; then
      clone="$work/repro/src" build="$work/repro/b"
    else
      clone="$work/repro-second-side/deeper/checkout" build="$clone/build-deb-x"
    fi
    git clone -q "$root" "$clone" || fail "git clone $root"
    (
      unset SOURCE_DATE_EPOCH
      CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
      CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
      LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
      export CFLAGS CXXFLAGS LDFLAGS
      cmake -S "$clone" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF &&
        cmake --build "$build" &&
        cmake --build "$build" --target dist &&
        cd "$build" && cpack -G DEB
    ) >"$work/repro-$side.log" 2>&1 || { cat "$work/repro-$side.log"; fail "the Linux artifacts ($side)"; }
    (
      unset SOURCE_DATE_EPOCH
      cmake -S "$clone" -B "$build-windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$clone/cmake/mingw-w64.cmake" -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF &&
        cmake --build "$build-windows" &&
        cmake --install "$build-windows" --prefix "$build-windows/installed"
    ) >>"$work/repro-$side.log" 2>&1 || { cat "$work/repro-$side.log"; fail "the DLL ($side)"; }
    mkdir -p "$work/repro-out-$side"
    cp "$build-windows/installed/bin/libqv-$major.dll" "$work/repro-out-$side/installed-libqv-$major.dll"
    cp "$build/libqv.so.$version" "$build/qv-$version.tar.gz" "$build"/*.deb \
      "$build-windows/libqv-$major.dll" "$build-windows/libqv-$major.dll.debug" \
      "$build-windows/qv.lib" "$build-windows/libqv.dll.a" "$work/repro-out-$side/" ||
      fail "an artifact is missing ($side)"
  done
  local artifact differ=0
  for artifact in "$work/repro-out-one"/*; do
    artifact="$(basename "$artifact")"
    if cmp -s "$work/repro-out-one/$artifact" "$work/repro-out-two/$artifact"; then
      echo "the same: $artifact ($(sha256sum <"$work/repro-out-one/$artifact" | cut -c1-16))"
    else
      echo "DIFFERENT: $artifact ($(cmp -l "$work/repro-out-one/$artifact" "$work/repro-out-two/$artifact" 2>&1 | wc -l) bytes differ)"
      differ=1
    fi
  done
  ((differ == 0)) || fail "two builds of one commit differ"
}

# Windows, static: the install needs no DLL, strips nothing, and carries no
# import library or .def; a host links libqv.a through pkg-config --static.
consume_windows_static() {
  step "Windows static library (mingw-w64)"
  local cc=x86_64-w64-mingw32-gcc-posix
  command -v "$cc" >/dev/null || fail "$cc is missing (apt-get install g++-mingw-w64-x86-64-posix)"
  cmake -S "$root" -B "$work/build-windows-static" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DBUILD_SHARED_LIBS=OFF \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF -DQV_WERROR=ON >"$work/windows-static.log" ||
    { cat "$work/windows-static.log"; fail "configure (windows-static)"; }
  cmake --build "$work/build-windows-static" >>"$work/windows-static.log" ||
    { cat "$work/windows-static.log"; fail "build (windows-static)"; }
  local prefix="$work/windows-static"
  cmake --install "$work/build-windows-static" --prefix "$prefix" >>"$work/windows-static.log" ||
    { cat "$work/windows-static.log"; fail "cmake --install (windows-static)"; }
  [[ -f "$prefix/lib/libqv.a" ]] || fail "libqv.a not installed (windows-static)"
  if [[ -n "$(find "$prefix" \( -name qv.lib -o -name qv.def -o -name '*.dll' -o -name '*.dll.a' \) -print -quit)" ]]; then
    fail "the static install carries DLL files: $(find "$prefix" -name 'qv.*' -o -name '*.dll*' | tr '\n' ' ')"
  fi
  export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
  [[ " $(pkg-config --static --libs qv) " == *" -lsynchronization "* ]] ||
    fail "pkg-config --static --libs qv lacks -lsynchronization: $(pkg-config --static --libs qv)"
  # shellcheck disable=SC2046
  "$cc" -std=c99 "${flags[@]}" "$consumers/c/consumer.c" $(pkg-config --static --cflags --libs qv) \
    -static -o "$work/c_windows_static.exe" || fail "the Windows host did not link libqv.a"
  unset PKG_CONFIG_LIBDIR
  echo "libqv.a installed without qv.lib or qv.def; pkg-config --static: $(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --static --libs qv)"
}

ways=("$@")
((${#ways[@]})) || ways=(shared static both add_subdirectory parent-warnings FetchContent deb reproducible windows-static)
for way in "${ways[@]}"; do
  case "$way" in
    shared) consume_shared ;;
    static) consume_static ;;
    both) consume_both ;;
    add_subdirectory | FetchContent) consume_subproject "$way" ;;
    parent-warnings) consume_parent_warnings ;;
    reproducible) consume_reproducible ;;
    deb) consume_deb ;;
    windows-static) consume_windows_static ;;
    *) fail "unknown way '$way': shared, static, both, add_subdirectory, parent-warnings, FetchContent, deb, reproducible or windows-static" ;;
  esac
done
echo "consume: all green (${ways[*]})"

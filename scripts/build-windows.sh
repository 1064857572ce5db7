#!/usr/bin/env bash
# Builds the Windows programs from this tree with MinGW-w64 and tests them
# under Wine:
#   1. installs MinGW (POSIX threads), Wine, wixl and the autotools;
#   2. cross-builds the third-party libraries, static, from Debian's source
#      packages in the versions the Linux build uses, each into a cache
#      directory keyed by version and recipe (skipped when present);
#   3. configures and builds build-windows/ with cmake/mingw-w64.cmake;
#   4. runs the Windows tests under Wine (unit tests; raziviz-cli.exe and
#      raziviz.exe driven by the Linux build's tests against the reference
#      servers on loopback, the window on Xvfb, the console program in a
#      tmux pane; the installer), in Wine's default locale and again as a
#      Chinese Windows (zh_CN.UTF-8: code page 936), each in its own prefix;
#   5. leaves raziviz.exe, raziviz-cli.exe and raziviz-1.0.0.1.msi in
#      build-windows/dist/, all three signed when SIGN_PFX and
#      SIGN_PASSWORD_FILE are given (scripts/sign-windows.sh).
#
# Usage: bash scripts/build-windows.sh [deps|build|all]   (default: all)
#   deps: steps 1-2 only; build: steps 1-3 and 5 (no tests); all: everything.
# Environment:
#   RAZIVIZ_MINGW_CACHE  dependency cache (default ${XDG_CACHE_HOME:-$HOME/.cache}/raziviz/mingw)
#   LINUX_BUILD_DIR      Linux build whose tests drive the Windows programs
#                        (default build; configured here with the test
#                        command's options)
#   WIN_BUILD_DIR        default build-windows
#   JOBS                 parallel jobs for the dependency builds (default: nproc)
#   DEP_ONLY             with "deps": build only these libraries (space-separated)
#   SIGN_PFX, SIGN_PASSWORD_FILE, SIGN_TIMESTAMP_URL
#                        sign the programs and the installer (see
#                        scripts/sign-windows.sh); without the first two
#                        nothing is signed
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# missing, wait_for, configure_build, TEST_BUILD_OPTIONS
source scripts/lib.sh

STAGE=${1:-all}
CACHE=${RAZIVIZ_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/raziviz/mingw}
WIN_BUILD=${WIN_BUILD_DIR:-build-windows}
LINUX_BUILD=${LINUX_BUILD_DIR:-build}
# Both as absolute paths.
[[ $WIN_BUILD == /* ]] || WIN_BUILD=$ROOT/$WIN_BUILD
[[ $LINUX_BUILD == /* ]] || LINUX_BUILD=$ROOT/$LINUX_BUILD
JOBS=${JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { echo "build-windows: $*" >&2; }
die() { log "$*"; exit 1; }

# --- 1. packages -------------------------------------------------------------
PKGS=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 wixl
  autoconf automake libtool autopoint m4 pkg-config dpkg-dev cmake ninja-build
  protobuf-compiler nlohmann-json3-dev libstb-dev fonts-wqy-microhei fonts-dejavu-core
  xvfb xdotool x11-apps imagemagick tmux locales
  osslsigncode msitools openssl
)

# deb-src entries for the Debian suites this machine already uses, so that
# `apt-get source` reaches the same mirror.
SRC_LIST=/etc/apt/sources.list.d/raziviz-deb-src.sources
ensure_deb_src() {
  if [ -f "$SRC_LIST" ]; then return 1; fi
  local stanzas=""
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Each Debian "deb" stanza again as "deb-src".
    stanzas+=$(awk '
      BEGIN { RS=""; ORS="\n\n" }
      /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /debian-archive-keyring/ {
        n = split($0, lines, "\n"); out = ""
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^#/) continue
          if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
          out = out lines[i] "\n"
        }
        printf "%s\n", out
      }' "$f")
    stanzas+=$'\n\n'
  done
  if [ -f /etc/apt/sources.list ]; then
    local line
    while read -r line; do
      stanzas+=$(echo "$line" | awk '$1=="deb" {
        $1 = ""; sub(/^ /, "")
        if ($1 ~ /^\[/) { opts = $1; $1 = ""; sub(/^ /, "") } else opts = ""
        uri = $1; suite = $2; $1 = ""; $2 = ""; sub(/^  /, "")
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n", uri, suite, $0
      }')
      stanzas+=$'\n\n'
    done < <(grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -v -- '-src')
  fi
  if ! echo "$stanzas" | grep -q '^Suites:.*bookworm-backports'; then
    # install-deps.sh adds backports as a .sources file; be safe anyway.
    local uri
    uri=$(echo "$stanzas" | awk '/^URIs:/ {print $2; exit}')
    [ -n "$uri" ] || die "cannot find the machine's Debian mirror in its apt sources"
    stanzas+=$'\n'"Types: deb-src"$'\n'"URIs: $uri"$'\n'"Suites: bookworm-backports"$'\n'"Components: main"$'\n'"Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"$'\n'
  fi
  echo "$stanzas" | cat -s | $SUDO tee "$SRC_LIST" >/dev/null
  return 0
}

# The tests run under Wine in two locales; Wine takes its Windows locale
# from the Unix one, which must exist: zh_CN.UTF-8 gives code page 936 as
# on a Chinese Windows.
SECOND_LOCALE=zh_CN.UTF-8
ensure_locale() {
  if locale -a 2>/dev/null | grep -qix 'zh_CN.utf-\?8'; then return; fi
  log "generating the locale $SECOND_LOCALE"
  if grep -q '^# *zh_CN.UTF-8 UTF-8' /etc/locale.gen; then
    $SUDO sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
  elif ! grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
}

install_packages() {
  local need_update=0
  ensure_deb_src && need_update=1
  local miss
  miss=$(missing "${PKGS[@]}")
  if [ -n "$miss" ] || [ "$need_update" = 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
  fi
  if [ -n "$miss" ]; then
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -q --no-install-recommends $miss
  fi
  ensure_locale
}

# --- 2. dependencies ---------------------------------------------------------
# Source package versions: the ones the Linux build uses.
declare -A SRC_VERSION=(
  [gmp]=2:6.2.1+dfsg1-1.1
  [nettle]=3.8.1-2
  [libtasn1-6]=4.19.0-2+deb12u1
  [gnutls28]=3.7.9-2+deb12u7
  [ngtcp2]=1.11.0-1~bpo12+1
  [protobuf]=3.21.12-3+deb12u1
  [glfw3]=3.3.8-1
  [imgui]=1.86+ds-1
  [googletest]=1.12.1-0.2
  [nlohmann-json3]=3.11.2-2
  [libstb]=0.0~git20220908.8b5f1f3+ds-1
)
DEP_ORDER=(gmp nettle libtasn1-6 gnutls28 ngtcp2 protobuf glfw3 imgui googletest nlohmann-json3 libstb)
# What each recipe links against (their keys enter the dependent's key).
declare -A DEP_NEEDS=(
  [nettle]="gmp" [gnutls28]="gmp nettle libtasn1-6" [ngtcp2]="gmp nettle libtasn1-6 gnutls28"
  [imgui]="glfw3"
)

CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
DEP_CFLAGS="-O2 -g0"
declare -A PREFIX=()

upstream_version() { local v=${1#*:}; echo "${v%-*}"; }

# Fetches the source package into $CACHE/src/<name>_<version>/ and unpacks it
# with Debian's patches applied; prints the unpacked directory.
fetch_source() {
  local name=$1 ver=${SRC_VERSION[$1]}
  local dir="$CACHE/src/${name}_${ver#*:}"
  if [ -f "$dir/.unpacked" ]; then echo "$dir/tree"; return; fi
  rm -rf "$dir"; mkdir -p "$dir"
  if [ "$name" = ngtcp2 ]; then
    fetch_orig_checked "$name" "$ver" "$dir" >&2
    mkdir -p "$dir/tree"
    tar -xf "$dir"/*.orig.tar.* -C "$dir/tree" --strip-components=1
  else
    (cd "$dir" && apt-get source --download-only -q "$name=$ver") >&2 \
      || die "apt-get source $name=$ver failed (are deb-src entries there?)"
    (cd "$dir" && dpkg-source --no-check -x ./*.dsc tree) >&2
  fi
  touch "$dir/.unpacked"
  echo "$dir/tree"
}

# The backports .dsc of ngtcp2 is not always served; its upstream tarball is.
# Fetch that alone and check it against the SHA256 of the suite's (signed)
# Sources index.
fetch_orig_checked() {
  local name=$1 ver=$2 dir=$3
  local index
  index=$(ls /var/lib/apt/lists/*bookworm-backports_main_source_Sources* 2>/dev/null | head -1)
  [ -n "$index" ] || die "no bookworm-backports Sources index (apt-get update with deb-src entries)"
  local record
  record=$(/usr/lib/apt/apt-helper cat-file "$index" | awk -v p="$name" -v v="$ver" '
    BEGIN { RS="" } { pkg=""; ver="" }
    match($0, /(^|\n)Package: [^\n]*/) { pkg = substr($0, RSTART, RLENGTH); sub(/.*Package: /, "", pkg) }
    match($0, /\nVersion: [^\n]*/) { ver = substr($0, RSTART, RLENGTH); sub(/.*Version: /, "", ver) }
    pkg == p && ver == v { print; exit }')
  [ -n "$record" ] || die "$name $ver is not in the backports Sources index"
  local directory orig sha
  directory=$(echo "$record" | awk '/^Directory:/ {print $2}')
  read -r sha orig < <(echo "$record" | awk '/^Checksums-Sha256:/ {f=1; next} /^[^ ]/ {f=0} f && $3 ~ /\.orig\.tar\./ {print $1, $3; exit}')
  [ -n "$orig" ] || die "no upstream tarball listed for $name $ver"
  local mirror
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Sources' 'Codename: bookworm-backports' 2>/dev/null | head -1)
  [ -n "$mirror" ] || mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Sources' | head -1)
  /usr/lib/apt/apt-helper download-file "${mirror%/}/$directory/$orig" "$dir/$orig" "SHA256:$sha" \
    || die "download or checksum of $orig failed"
  echo "$sha  $dir/$orig" | sha256sum -c --quiet || die "checksum mismatch for $orig"
  log "$orig matches the backports Sources index (SHA256 $sha)"
}

# A recipe's key: its own text, the version, the compiler, the toolchain
# file for the recipes that build with it (its flags are theirs) and the
# keys of what it links against. A changed recipe builds into a new
# directory.
dep_key() {
  local name=$1 recipe
  recipe=$(declare -f "build_${name//-/_}")
  {
    echo "${SRC_VERSION[$name]}"
    echo "$recipe"
    if [[ $recipe == *DEP_TOOLCHAIN* ]]; then cat "$ROOT/cmake/mingw-w64.cmake"; fi
    echo "$DEP_CFLAGS"
    $CXX --version | head -1
    for d in ${DEP_NEEDS[$name]:-}; do basename "${PREFIX[$d]}"; done
  } | sha256sum | cut -c1-12
}

# Shared configure arguments for autotools recipes.
autotools_args() {
  echo --host=$HOST --prefix="$OUT" --enable-static --disable-shared
}
pc_path() {
  local p out=""
  for d in "$@"; do out+="${PREFIX[$d]}/lib/pkgconfig:"; done
  echo "${out%:}"
}

# Each recipe runs in an empty build directory with SRC (the unpacked tree)
# and OUT (the install prefix) set.
build_gmp() {
  (cd "$SRC" && autoreconf -fi >/dev/null 2>&1)
  CC=$CC CFLAGS="$DEP_CFLAGS" "$SRC/configure" $(autotools_args) --enable-fat=no >/dev/null
  make -j"$JOBS" >/dev/null
  make install >/dev/null
}

build_nettle() {
  local gmp=${PREFIX[gmp]}
  CC=$CC CFLAGS="$DEP_CFLAGS" "$SRC/configure" $(autotools_args) \
    --disable-documentation --disable-openssl \
    --with-include-path="$gmp/include" --with-lib-path="$gmp/lib" >/dev/null
  make -j"$JOBS" >/dev/null
  make install >/dev/null
  # Nettle always adds -ggdb3; the debug info is most of the archives.
  $HOST-strip -g "$OUT"/lib/*.a
  rm -f "$OUT"/bin/*.exe
}

# The library alone (with its .pc file); no tools. Its configure turns on
# GCC's static analyser, which multiplies the compile time: off.
build_libtasn1_6() {
  CC=$CC CFLAGS="$DEP_CFLAGS" "$SRC/configure" $(autotools_args) \
    --disable-doc --disable-valgrind-tests --disable-gcc-warnings >/dev/null
  make -j"$JOBS" -C lib >/dev/null
  make -C lib install >/dev/null
}

# GnuTLS's configure, too, turns on GCC's static analyser by default: off.
build_gnutls28() {
  local gmp=${PREFIX[gmp]}
  # Debian's patches touch the build system; regenerate it as Debian's rules do.
  if [ ! -f "$SRC/.raziviz-autoreconf" ]; then
    (cd "$SRC" && rm -f $(grep -rl gettext-0.20 m4/) \
      && GTKDOCIZE="echo DISABLED" autoreconf -fi >/dev/null 2>&1 && touch .raziviz-autoreconf)
  fi
  PKG_CONFIG_LIBDIR=$(pc_path nettle libtasn1-6) PKG_CONFIG_PATH="" \
  CC=$CC CFLAGS="$DEP_CFLAGS" \
  GMP_CFLAGS="-I$gmp/include" GMP_LIBS="-L$gmp/lib -lgmp" \
    "$SRC/configure" $(autotools_args) \
    --disable-maintainer-mode --with-included-unistring --without-p11-kit \
    --without-tpm --without-tpm2 --disable-doc --disable-tests --disable-tools \
    --disable-cxx --disable-guile --disable-libdane --disable-nls --without-idn \
    --without-zlib --without-brotli --without-zstd --disable-full-test-suite \
    --disable-gcc-warnings >/dev/null
  make -j"$JOBS" >/dev/null
  make install >/dev/null
}

build_ngtcp2() {
  PKG_CONFIG_LIBDIR=$(pc_path nettle libtasn1-6 gnutls28) PKG_CONFIG_PATH="" \
  cmake -S "$SRC" -B . -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$DEP_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$OUT" \
    -DCMAKE_FIND_ROOT_PATH="${PREFIX[gmp]};${PREFIX[nettle]};${PREFIX[libtasn1-6]};${PREFIX[gnutls28]}" \
    -DENABLE_LIB_ONLY=ON -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF \
    -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build . -j"$JOBS" >/dev/null
  cmake --install . >/dev/null
}

build_protobuf() {
  cmake -S "$SRC" -B . -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$DEP_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$OUT" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build . -j"$JOBS" >/dev/null
  cmake --install . >/dev/null
}

build_glfw3() {
  cmake -S "$SRC" -B . -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$DEP_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$OUT" \
    -DBUILD_SHARED_LIBS=OFF -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF >/dev/null
  cmake --build . -j"$JOBS" >/dev/null
  cmake --install . >/dev/null
}

# ImGui has no build system of its own: the core, the std::string helpers
# and the GLFW/OpenGL 3 backends into one archive, with headers laid out and
# a pkg-config file like Debian's (include/imgui, include/imgui/backends).
build_imgui() {
  local glfw=${PREFIX[glfw3]} objs=() f
  for f in imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp \
           misc/cpp/imgui_stdlib.cpp backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp; do
    $CXX -O2 -g0 -std=c++17 -I"$SRC" -I"$SRC/backends" -I"$glfw/include" -c "$SRC/$f" -o "$(basename "$f" .cpp).o"
    objs+=("$(basename "$f" .cpp).o")
  done
  mkdir -p "$OUT/lib/pkgconfig" "$OUT/include/imgui/backends"
  $HOST-ar rcs "$OUT/lib/libimgui.a" "${objs[@]}"
  cp "$SRC"/*.h "$SRC"/misc/cpp/imgui_stdlib.h "$OUT/include/imgui/"
  cp "$SRC"/backends/imgui_impl_glfw.h "$SRC"/backends/imgui_impl_opengl3*.h "$OUT/include/imgui/backends/"
  cat > "$OUT/lib/pkgconfig/imgui.pc" <<PC
prefix=$OUT
Name: imgui
Description: Dear ImGui with the GLFW and OpenGL 3 backends
Version: $(upstream_version "${SRC_VERSION[imgui]}")
Cflags: -I\${prefix}/include/imgui
Libs: -L\${prefix}/lib -limgui
PC
}

build_googletest() {
  cmake -S "$SRC" -B . -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$DEP_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$OUT" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build . -j"$JOBS" >/dev/null
  cmake --install . >/dev/null
}

# Header-only; installed with its CMake package files.
build_nlohmann_json3() {
  cmake -S "$SRC" -B . -G Ninja -DCMAKE_TOOLCHAIN_FILE="$DEP_TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$OUT" \
    -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=ON >/dev/null
  cmake --install . >/dev/null
}

# The image loader of stb as a library, like Debian's libstb (headers under
# include/stb, a pkg-config file named stb).
build_libstb() {
  mkdir -p "$OUT/include/stb" "$OUT/lib/pkgconfig"
  cp "$SRC"/stb_image.h "$SRC"/stb_truetype.h "$SRC"/stb_rect_pack.h "$OUT/include/stb/"
  printf '#define STB_IMAGE_IMPLEMENTATION\n#include "stb_image.h"\n' > stb_image.c
  $CC -O2 -g0 -I"$SRC" -c stb_image.c -o stb_image.o
  $HOST-ar rcs "$OUT/lib/libstb.a" stb_image.o
  cat > "$OUT/lib/pkgconfig/stb.pc" <<PC
prefix=$OUT
Name: stb
Description: stb single-file libraries (image loader)
Version: 0.0
Cflags: -I\${prefix}/include/stb
Libs: -L\${prefix}/lib -lstb
PC
}

build_deps() {
  mkdir -p "$CACHE"
  DEP_TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
  export DEP_TOOLCHAIN RAZIVIZ_MINGW_DEPS_BUILD=1
  local name key out src start lock
  for name in "${DEP_ORDER[@]}"; do
    key=$(dep_key "$name")
    out="$CACHE/$name-$(upstream_version "${SRC_VERSION[$name]}")-$key"
    PREFIX[$name]=$out
    if [ -f "$out/.complete" ]; then continue; fi
    if [ -n "${DEP_ONLY:-}" ] && [[ " $DEP_ONLY " != *" $name "* ]]; then continue; fi
    # One build per library at a time, across concurrent runs.
    exec {lock}>"$out.lock"
    flock "$lock"
    if [ -f "$out/.complete" ]; then exec {lock}>&-; continue; fi
    start=$(date +%s)
    log "building $name ${SRC_VERSION[$name]} into $out"
    src=$(fetch_source "$name")
    rm -rf "$out" "$out.build"; mkdir -p "$out.build"
    # In the background and waited for: a subshell whose status is tested
    # runs with errexit off, so a failed step would go unnoticed.
    (cd "$out.build" && SRC=$src OUT=$out "build_${name//-/_}") > "$out.log" 2>&1 &
    if ! wait $!; then
      tail -40 "$out.log" >&2
      die "building $name failed (log: $out.log)"
    fi
    rm -rf "$out.build"
    # The time stays with the library, for the record of what a fresh
    # machine spends.
    echo "$(( $(date +%s) - start )) s, load average $(cut -d' ' -f1-3 /proc/loadavg)" > "$out/.build-time"
    touch "$out/.complete"
    exec {lock}>&-
    log "$name done in $(cat "$out/.build-time")"
  done
  unset RAZIVIZ_MINGW_DEPS_BUILD
  [ -z "${DEP_ONLY:-}" ] || return 0
  # The project's toolchain file reads the prefixes from here.
  : > "$CACHE/prefixes.cmake.new"
  for name in "${DEP_ORDER[@]}"; do echo "list(APPEND RAZIVIZ_MINGW_PREFIXES \"${PREFIX[$name]}\")" >> "$CACHE/prefixes.cmake.new"; done
  mv "$CACHE/prefixes.cmake.new" "$CACHE/prefixes.cmake"
}

# --- 3. the Windows build ------------------------------------------------------
# The Linux build whose tests drive the Windows programs (and whose protoc
# generates the message code for both).
build_linux_drivers() {
  local targets=(test_cli test_e2e test_ui_window)
  # Configured with the test command's options every time: a directory set
  # up by another script without the window or the tests would lack targets.
  configure_build "$LINUX_BUILD" "${TEST_BUILD_OPTIONS[@]}"
  cmake --build "$LINUX_BUILD" -j "$JOBS" --target "${targets[@]}"
}

launcher() { command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache; true; }

build_windows() {
  # CMake keeps the library paths it found: when a library was rebuilt into
  # a new directory, the build directory is configured afresh, or it would
  # go on linking the old one.
  local fresh=() used="$WIN_BUILD/prefixes.cmake.used"
  if [ -f "$WIN_BUILD/CMakeCache.txt" ] && ! cmp -s "$CACHE/prefixes.cmake" "$used"; then
    log "libraries changed: configuring $WIN_BUILD afresh"
    fresh=(--fresh)
  fi
  cmake "${fresh[@]}" -S . -B "$WIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DRAZIVIZ_MINGW_CACHE="$CACHE" \
    -DRAZIVIZ_BUILD_BENCH=OFF -DRAZIVIZ_LINUX_BUILD_DIR="$LINUX_BUILD" $(launcher)
  cp "$CACHE/prefixes.cmake" "$used"
  cmake --build "$WIN_BUILD" -j "$JOBS"
  local f
  for f in "$WIN_BUILD"/dist/*; do
    log "$(basename "$f"): $(du -k "$f" | cut -f1) KiB"
  done
}

# --- 5. signing ------------------------------------------------------------------
# The programs are signed first, then the installer is built again around
# the signed programs and signed itself. dist/.signed marks signed files, so
# that a later run without a certificate builds unsigned ones again.
sign_dist() {
  local dist="$WIN_BUILD/dist" stage="$WIN_BUILD/installer" msi version
  if [ -z "${SIGN_PFX:-}" ] || [ -z "${SIGN_PASSWORD_FILE:-}" ]; then
    log "not signing: SIGN_PFX and SIGN_PASSWORD_FILE are not both set"
    if [ -f "$dist/.signed" ]; then
      rm -f "$dist"/* "$dist/.signed" "$stage"/*.exe
      cmake --build "$WIN_BUILD" -j "$JOBS"
    fi
    return
  fi
  msi=$(cd "$dist" && ls raziviz-*.msi)
  version=${msi#raziviz-}
  version=${version%.msi}
  # The programs as built: dist may hold copies signed by an earlier run.
  cp "$WIN_BUILD/src/ui/raziviz.exe" "$WIN_BUILD/src/cli/raziviz-cli.exe" "$dist/"
  bash scripts/sign-windows.sh "$dist/raziviz.exe" "$dist/raziviz-cli.exe"
  cp "$dist/raziviz.exe" "$dist/raziviz-cli.exe" "$stage/"
  (cd "$stage" && wixl --arch x64 -D Version="$version" -o "$dist/$msi" raziviz.wxs)
  bash scripts/sign-windows.sh "$dist/$msi"
  touch "$dist/.signed"
}

# --- 4. tests under Wine -------------------------------------------------------
# Throwaway Wine prefixes in the build directory, one per locale, and our
# own X display when none is given (for the window test).
XVFB_PID=""
WINE_PREFIXES=()
# stop_wine PREFIX ends the prefix's wineserver and every Wine process in it.
stop_wine() { WINEPREFIX=$1 wineserver -k 2>/dev/null || true; }
cleanup() {
  local p
  for p in "${WINE_PREFIXES[@]}"; do stop_wine "$p"; done
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# start_wine PREFIX: the wineserver starts first and persistent, then
# wineboot starts Wine's own processes (services, devices, the desktop on
# our display), which stay up for the whole run with none of our streams.
# Were they started by the first test program instead, they would hold its
# output pipe, and ctest would wait for them until the test's timeout.
start_wine() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  local start
  start=$(date +%s)
  mkdir -p "$WINEPREFIX"
  WINE_PREFIXES+=("$WINEPREFIX")
  wineserver -p </dev/null >/dev/null 2>&1 || die "wineserver did not start"
  "$ROOT/scripts/wine-run.sh" wineboot -i </dev/null >/dev/null 2>&1
  log "Wine prefix $(basename "$WINEPREFIX") ready in $(( $(date +%s) - start )) s"
}

start_display() {
  if [ -n "${DISPLAY:-}" ]; then return; fi
  local n
  for n in 90 91 92 93 94 95; do
    if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      LOG_NAME=build-windows wait_for 10 test -e /tmp/.X11-unix/X$n || die "Xvfb :$n did not start"
      return
    fi
  done
  die "no free X display number in 90-95"
}

# run_tests_in LOCALE PREFIX CTEST-ARG...: the Windows tests with Wine in
# LOCALE (its Windows locale follows the Unix one), in a prefix of their own.
run_tests_in() {
  local locale=$1 prefix=$2 start
  shift 2
  start=$(date +%s)
  start_wine "$prefix"
  log "tests in the locale $locale"
  LANG=$locale LC_ALL=$locale RAZIVIZ_REQUIRE_DISPLAY=1 \
    ctest --test-dir "$WIN_BUILD" --output-on-failure --timeout 900 -j2 "$@"
  stop_wine "$prefix"
  log "tests in the locale $locale done in $(( $(date +%s) - start )) s"
}

# Wine's default locale (code pages 1252 and 437, as on a Western Windows)
# with every test, then a Chinese Windows (936) with all but the long ones:
# the same programs must read the same arguments, show the same texts and
# write the same bytes in both.
run_tests() {
  start_display
  run_tests_in C.UTF-8 "$WIN_BUILD/wineprefix"
  RAZIVIZ_TEST_SYSTEM_LANGUAGE=zh run_tests_in "$SECOND_LOCALE" "$WIN_BUILD/wineprefix-zh_CN" -LE long
}

install_packages
build_deps
[ "$STAGE" = deps ] && exit 0
start=$(date +%s)
build_linux_drivers
build_windows
sign_dist
log "Windows build done in $(( $(date +%s) - start )) s"
[ "$STAGE" = build ] && exit 0
run_tests

#!/usr/bin/env bash
# Prepares the Windows cross build: installs Debian's MinGW-w64 compilers and
# Wine, then cross-builds from Debian's own source packages the libraries the
# converter links (zstd, libdeflate, libtiff with zlib) and GoogleTest, as
# static libraries in one prefix that cmake/mingw-w64-posix.cmake searches.
#
#   scripts/setup-windows.sh          run it, or source it and call
#   ksf_setup_windows                 (./test.sh --windows does)
#
# Every step is skipped when done before: a package that is installed, a
# source tree already unpacked, a library whose stamp matches its version
# and options. Nothing fetched here lands in the repository: everything is
# under build-windows-deps/ (KSF_WINDOWS_WORK), the prefix under its
# prefix/ (KSF_WINDOWS_DEPS).
set -euo pipefail

KSF_ROOT=${KSF_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
KSF_WINDOWS_WORK=${KSF_WINDOWS_WORK:-$KSF_ROOT/build-windows-deps}
KSF_WINDOWS_DEPS=${KSF_WINDOWS_DEPS:-$KSF_WINDOWS_WORK/prefix}
export KSF_WINDOWS_DEPS
# A Wine prefix of our own, so that the tests never touch a user's ~/.wine;
# Wine's own diagnostics off unless asked for.
export WINEPREFIX=${WINEPREFIX:-$KSF_WINDOWS_WORK/wine}
export WINEDEBUG=${WINEDEBUG:--all}

# g++-mingw-w64-x86-64-posix: the compilers with std::thread (posix threads).
# wine64 and wine: the 64-bit loader and the front end with wineserver; no
#   32-bit Wine (it would need the i386 architecture).
# wine64-preloader: claims the addresses every Windows program needs (the
#   shared user data page at 0x7ffe0000, the low 2 GiB) before anything else
#   is mapped. Without it the loader's own heap, which the kernel places
#   anywhere in the 1 GiB after the loader at 0x7d000000, now and then covers
#   that page, and Wine ends the program before its first line with exit
#   status 1 (and says why only on its error channel, which WINEDEBUG=-all
#   silences): a test that fails at once with no output, or a converter that
#   CreateProcess reports as an internal error. A package of its own, not
#   among wine64's dependencies.
# libz-mingw-w64-dev: zlib for libtiff's deflate reader.
# dpkg-dev: apt-get source unpacks with dpkg-source.
# googletest: the GoogleTest sources built here for Windows.
KSF_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine
                      wine64-preloader libz-mingw-w64-dev dpkg-dev googletest)

KSF_MINGW_TOOLCHAIN=$KSF_ROOT/cmake/mingw-w64-posix.cmake

# ksf_timed <label> <command...>: runs the command and says on stderr how
# long it took (stdout stays the command's own, for callers that capture it).
ksf_timed() {
    local label=$1 start status=0
    shift
    start=$(date +%s%N)
    "$@" || status=$?
    awk -v l="$label" -v ns=$(($(date +%s%N) - start)) -v s=$status \
        'BEGIN { printf "[windows] %-22s %7.1f s%s\n", l, ns / 1e9, s ? " (failed)" : "" }' >&2
    return $status
}

# The same installer as the Linux build's (the Linux packages come along:
# ./test.sh needs them anyway).
ksf_windows_packages() {
    if ! declare -F ksf_install_missing >/dev/null; then
        source "$KSF_ROOT/scripts/setup.sh"
    fi
    ksf_install_missing "${KSF_WINDOWS_PACKAGES[@]}"
}

# True when apt already has at least one source package list.
ksf_have_source_lists() {
    compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null
}

# Adds deb-src entries for the Debian mirror and suites the binary entries
# use, in a file of its own; the machine's own source lists stay untouched.
ksf_windows_deb_src() {
    local target=/etc/apt/sources.list.d/ksf-windows-src.sources
    if ksf_have_source_lists; then
        return 0
    fi
    if [ ! -f "$target" ]; then
        python3 - "$target" <<'PY'
import glob, re, sys

def debian_uri(uri):
    # Only Debian's own archives serve source packages for every binary one.
    return re.search(r"/debian(-security)?/?$", uri) is not None

stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    if path == sys.argv[1]:
        continue
    for block in re.split(r"\n\s*\n", open(path).read()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0].isspace() and key:
                fields[key] += "\n" + line
                continue
            key, _, value = line.partition(":")
            key = key.strip()
            fields[key] = value.strip()
        if "deb" not in fields.get("Types", "").split():
            continue
        if fields.get("Enabled", "yes").lower() == "no":
            continue
        uris = [u for u in fields.get("URIs", "").split() if debian_uri(u)]
        if not uris:
            continue
        out = ["Types: deb-src", "URIs: " + " ".join(uris)]
        for k in ("Suites", "Components", "Signed-By"):
            if k in fields:
                out.append(k + ": " + fields[k])
        stanzas.append("\n".join(out))

for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)", line)
        if not m or not debian_uri(m.group(2)):
            continue
        opts = m.group(1) or ""
        signed = re.search(r"signed-by=(\S+?)[\s\]]", opts)
        out = ["Types: deb-src", "URIs: " + m.group(2), "Suites: " + m.group(3),
               "Components: " + m.group(4).strip()]
        if signed:
            out.append("Signed-By: " + signed.group(1))
        stanzas.append("\n".join(out))

if not stanzas:
    sys.exit("no Debian mirror found in the apt sources")
with open(sys.argv[1], "w") as f:
    f.write("# Source packages for scripts/setup-windows.sh (cross-built libraries).\n")
    f.write("\n\n".join(stanzas) + "\n")
PY
        echo "[windows] wrote $target"
    fi
    apt-get update
}

# ksf_windows_source <source package>: unpacks the newest version of the
# package whose files the mirror serves into $KSF_WINDOWS_WORK/src and prints
# the tree's path. A version listed by a suite whose files the mirror lacks
# fails to download and the next one is tried.
ksf_windows_source() {
    local package=$1 version dir versions
    mkdir -p "$KSF_WINDOWS_WORK/src"
    versions=$(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -Vr | uniq)
    # A tree unpacked by an earlier run serves as long as apt still lists it.
    for version in $versions; do
        dir="$KSF_WINDOWS_WORK/src/$package-$version.tree"
        if [ -f "$dir/.ksf-unpacked" ]; then
            echo "$dir"
            return 0
        fi
    done
    for version in $versions; do
        dir="$KSF_WINDOWS_WORK/src/$package-$version.tree"
        rm -rf "$dir" && mkdir -p "$dir"
        # apt's download user must be able to write there, or it warns and
        # downloads unsandboxed.
        chmod 0777 "$dir" 2>/dev/null || true
        if (cd "$dir" && apt-get source -q --only-source "$package=$version" >"$dir.log" 2>&1); then
            # The tree's own folder name varies; the link keeps its path stable.
            local unpacked
            unpacked=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
            [ -n "$unpacked" ] || { echo "no tree unpacked for $package $version" >&2; return 1; }
            ln -sfn "$(basename "$unpacked")" "$dir/tree"
            touch "$dir/.ksf-unpacked"
            echo "[windows] $package $version unpacked" >&2
            echo "$dir"
            return 0
        fi
        echo "[windows] $package $version: the mirror does not serve its files ($(grep -m1 -o '[0-9][0-9][0-9]  *Not Found' "$dir.log" || echo 'see log')), trying an older one" >&2
        rm -rf "$dir"
    done
    echo "No source of $package could be fetched" >&2
    return 1
}

# ksf_windows_stamp_ok <name> <text>: true when <name> was installed with
# exactly <text> (version, options and toolchain) before.
ksf_windows_stamp_ok() {
    local stamp="$KSF_WINDOWS_WORK/stamps/$1"
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$2" ]
}

ksf_windows_stamp_write() {
    mkdir -p "$KSF_WINDOWS_WORK/stamps"
    echo "$2" >"$KSF_WINDOWS_WORK/stamps/$1"
}

# ksf_windows_cmake_lib <name> <source dir> <stamp text> [cmake options...]:
# configures, builds and installs one library into the prefix, unless its
# stamp says this exact version and these options were installed before.
ksf_windows_cmake_lib() {
    local name=$1 src=$2 stamp_text=$3
    shift 3
    stamp_text="$stamp_text $* $(sha256sum "$KSF_MINGW_TOOLCHAIN" | cut -c1-16)"
    ksf_windows_stamp_ok "$name" "$stamp_text" && return 0
    local build="$KSF_WINDOWS_WORK/build/$name"
    rm -rf "$build"
    mkdir -p "$build"
    cmake -S "$src" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$KSF_MINGW_TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$KSF_WINDOWS_DEPS" \
        -DCMAKE_INSTALL_LIBDIR=lib \
        -DBUILD_SHARED_LIBS=OFF \
        "$@" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; return 1; }
    cmake --build "$build" >"$build.build.log" 2>&1 || { tail -n 60 "$build.build.log" >&2; return 1; }
    cmake --install "$build" >"$build.install.log" 2>&1 || { cat "$build.install.log" >&2; return 1; }
    ksf_windows_stamp_write "$name" "$stamp_text"
}

# libdeflate 1.14 has only a Makefile. Its MinGW static library is named for
# MSVC (libdeflatestatic.lib); installed as libdeflate.a, -ldeflate from its
# .pc file finds it.
ksf_windows_libdeflate() {
    local src=$1 stamp_text
    stamp_text="$(basename "$(dirname "$src")") static"
    ksf_windows_stamp_ok libdeflate "$stamp_text" && return 0
    local build="$KSF_WINDOWS_WORK/build/libdeflate"
    rm -rf "$build" && mkdir -p "$build"
    cp -a "$src/." "$build/"
    make -C "$build" -j"$(nproc)" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
        DISABLE_SHARED=1 libdeflatestatic.lib >"$build.build.log" 2>&1 ||
        { tail -n 40 "$build.build.log" >&2; return 1; }
    local version
    version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' "$build/libdeflate.h")
    install -d "$KSF_WINDOWS_DEPS/lib/pkgconfig" "$KSF_WINDOWS_DEPS/include"
    install -m644 "$build/libdeflatestatic.lib" "$KSF_WINDOWS_DEPS/lib/libdeflate.a"
    install -m644 "$build/libdeflate.h" "$KSF_WINDOWS_DEPS/include/"
    sed -e "s|@PREFIX@|$KSF_WINDOWS_DEPS|" -e "s|@LIBDIR@|$KSF_WINDOWS_DEPS/lib|" \
        -e "s|@INCDIR@|$KSF_WINDOWS_DEPS/include|" -e "s|@VERSION@|$version|" \
        "$build/libdeflate.pc.in" >"$KSF_WINDOWS_DEPS/lib/pkgconfig/libdeflate.pc"
    ksf_windows_stamp_write libdeflate "$stamp_text"
}

ksf_windows_libraries() {
    local zstd deflate tiff
    # Called under ksf_timed, where set -e no longer stops at a failure:
    # every step says itself when to stop.
    zstd=$(ksf_timed "source libzstd" ksf_windows_source libzstd) || return 1
    deflate=$(ksf_timed "source libdeflate" ksf_windows_source libdeflate) || return 1
    tiff=$(ksf_timed "source tiff" ksf_windows_source tiff) || return 1

    # zstd: the converter's strip encoder, and libtiff's zstd pages, which the
    # tests read back. One thread per call is all the encoder asks of it.
    ksf_timed "build zstd" ksf_windows_cmake_lib zstd "$zstd/tree/build/cmake" "$(basename "$zstd")" \
        -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF \
        -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF || return 1
    # libdeflate: the converter's deflate strip encoder.
    ksf_timed "build libdeflate" ksf_windows_libdeflate "$deflate/tree" || return 1
    # libtiff: the codecs that need no other library, deflate through zlib,
    # and zstd; no JPEG, JBIG, LERC, LZMA, WebP, C++ stream interface, tools,
    # tests or documentation.
    ksf_timed "build libtiff" ksf_windows_cmake_lib libtiff "$tiff/tree" "$(basename "$tiff")" \
        -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
        -Dzlib=ON -Dzstd=ON -Dlibdeflate=OFF -Djpeg=OFF -Dold-jpeg=OFF -Djpeg12=OFF \
        -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dwebp=OFF -Dpixarlog=ON -Dcxx=OFF \
        -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
        -Dtiff-opengl=OFF -DCMAKE_DISABLE_FIND_PACKAGE_OpenGL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GLUT=ON || return 1
    # GoogleTest from the googletest package's sources on this machine.
    ksf_timed "build googletest" ksf_windows_cmake_lib googletest /usr/src/googletest \
        "googletest-$(dpkg-query -W -f '${Version}' googletest)" \
        -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF || return 1
}

# Creates the Wine prefix once (about 10 s); later starts reuse it.
ksf_windows_wine_prefix() {
    [ -f "$WINEPREFIX/system.reg" ] && return 0
    wine wineboot --init </dev/null >/dev/null 2>&1
    wineserver --wait
    [ -f "$WINEPREFIX/system.reg" ]
}

# Keeps one Wine server, with Wine's own service processes, running until
# ksf_windows_wine_stop: a program then starts in about 0.05 s instead of
# 0.75 s. The services must be up before ctest starts: started by a test's
# program, they would inherit its output pipe and ctest would wait on them.
ksf_windows_wine_start() {
    wineserver --persistent
    wine wineboot </dev/null >/dev/null 2>&1
}

ksf_windows_wine_stop() {
    wineserver --kill 2>/dev/null || true
}

ksf_setup_windows() {
    ksf_timed "packages" ksf_windows_packages || return 1
    ksf_timed "deb-src entries" ksf_windows_deb_src || return 1
    ksf_timed "libraries (all)" ksf_windows_libraries || return 1
    ksf_timed "wine prefix" ksf_windows_wine_prefix || return 1
    echo "[windows] prefix: $KSF_WINDOWS_DEPS"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    ksf_setup_windows
fi

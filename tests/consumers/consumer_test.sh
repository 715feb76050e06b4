#!/usr/bin/env bash
# Builds the example consumer against hlog one way and checks the line it logs.
#   consumer_test.sh MODE SOURCE_DIR WORK_DIR CXX VERSION
# MODE is package (install, then find_package), pkg-config (install, then pkg-config --cflags),
# subdirectory (add_subdirectory) or fetchcontent (FetchContent_MakeAvailable), or
# subdirectory-install and fetchcontent-install: a library that vendors hlog either way installs
# and exports a target linking hlog::hlog, and a program finds that library where it went; or
# meson (a Meson project with hlog as its subproject) and meson-install (installed by Meson,
# then pkg-config). The Meson modes are skipped where meson or ninja is not installed.
set -euo pipefail
mode=$1 source=$2 work=$3 cxx=$4 version=$5
rm -rf "$work"
mkdir -p "$work"
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; exit 1; }; }
# shellcheck source=../scripts/skip.sh
source "$source/tests/scripts/skip.sh"

# install_hlog [PREFIX]: CMake's install, into $work/prefix unless PREFIX is given.
install_hlog() {
    local prefix=${1:-$work/prefix}
    quiet cmake -S "$source" -B "$work/hlog-build" -DCMAKE_CXX_COMPILER="$cxx" \
        -DHLOG_BUILD_TESTS=OFF -DHLOG_BUILD_DEMO=OFF
    quiet cmake --install "$work/hlog-build" --prefix "$prefix"
    [ -n "${1:-}" ] || check_installed_headers
}

# The example consumer compiled with the flags hlog.pc in $work/prefix gives.
build_with_pkg_config() {
    export PKG_CONFIG_PATH=$work/prefix/share/pkgconfig
    flags=$(pkg-config --cflags --libs hlog)
    [ "$(pkg-config --modversion hlog)" = "$version" ] || { echo "pkg-config version is not $version"; exit 1; }
    echo "pkg-config: hlog $version: $flags"
    # "pkg-config --cflags --libs" prints both lists: each flag once.
    [ "$(grep -o -- -pthread <<<"$flags" | wc -l)" -eq 1 ] || { echo "-pthread is not given once: $flags"; exit 1; }
    # shellcheck disable=SC2086 # the flags are words
    "$cxx" -std=c++17 "$source/examples/consumer/main.cpp" $flags -o "$work/consumer"
}

need_meson() {
    command -v meson >/dev/null || skip "meson is not installed (apt-get install meson ninja-build)"
    command -v ninja >/dev/null || skip "ninja is not installed (apt-get install ninja-build)"
}

# Every header of hlog lands in include/hlog/, and none straight in include/, where a generic
# name such as htime.hpp would clash with another library's. Arguments are find tests that
# leave out a header of the vendoring library's own.
check_installed_headers() {
    local header
    for header in "$source"/headers/*.hpp; do
        cmp -s "$header" "$work/prefix/include/hlog/${header##*/}" ||
            { echo "${header##*/} is not installed as include/hlog/${header##*/}"; exit 1; }
    done
    local stray
    stray=$(find "$work/prefix/include" -maxdepth 1 -type f "$@")
    [ -z "$stray" ] || { echo "installed straight into include/: $stray"; exit 1; }
}

# A vendored hlog builds neither its tests nor its demo.
check_nothing_of_hlog_built() {
    local built
    built=$(find "$1" \( -name hlog-demo -o -name 'line_format_test*' \) -print)
    [ -z "$built" ] || { echo "the vendored hlog built its demo or tests: $built"; exit 1; }
}

case $mode in
package)
    install_hlog
    quiet cmake -S "$source/examples/consumer" -B "$work/consumer" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix"
    grep -q "Using hlog $version" "$work/step.log" || { cat "$work/step.log"; echo "hlog_VERSION is not $version"; exit 1; }
    quiet cmake --build "$work/consumer"
    # The package promises compatibility within its major version, up to its own version.
    IFS=. read -r major minor patch <<<"$version"
    for request in "accepted $major" "accepted $major.$minor" "accepted $version" \
                   "refused $((major + 1))" "refused $((major - 1))" "refused $major.$((minor + 1))" \
                   "refused $major.$minor.$((patch + 1))"; do
        read -r expected wanted <<<"$request"
        asked=$work/asks-$wanted
        mkdir -p "$asked"
        printf 'cmake_minimum_required(VERSION 3.14)\nproject(asks LANGUAGES CXX)\nfind_package(hlog %s CONFIG REQUIRED)\n' \
            "$wanted" >"$asked/CMakeLists.txt"
        if cmake -S "$asked" -B "$asked/build" -DCMAKE_PREFIX_PATH="$work/prefix" >"$asked.log" 2>&1; then
            found=accepted
        else
            found=refused
        fi
        [ "$found" = "$expected" ] ||
            { cat "$asked.log"; echo "find_package(hlog $wanted) $found hlog $version"; exit 1; }
    done
    app=$work/consumer/consumer
    ;;
pkg-config)
    install_hlog
    build_with_pkg_config
    app=$work/consumer
    ;;
meson)
    need_meson
    # The project as a Meson user lays it out: hlog in subprojects/, as a wrap or a copy leaves
    # it. The fallback is forced, so an hlog installed on this machine cannot stand in for it.
    project=$work/project
    mkdir -p "$project/subprojects"
    cp "$source/tests/consumers/meson/meson.build" "$source/examples/consumer/main.cpp" "$project/"
    ln -s "$source" "$project/subprojects/hlog"
    CXX=$cxx quiet meson setup "$work/consumer" "$project" --force-fallback-for=hlog
    grep -q "Using hlog $version" "$work/step.log" || { cat "$work/step.log"; echo "hlog_dep's version is not $version"; exit 1; }
    quiet meson compile -C "$work/consumer"
    check_nothing_of_hlog_built "$work/consumer"
    app=$work/consumer/consumer
    ;;
meson-install)
    need_meson
    CXX=$cxx quiet meson setup "$work/hlog-build" "$source" --prefix "$work/prefix" \
        -Dtests=false -Ddemo=false
    quiet meson install -C "$work/hlog-build"
    check_installed_headers
    # The same files as CMake's install: hlog.pc byte for byte.
    install_hlog "$work/cmake-prefix"
    cmp "$work/prefix/share/pkgconfig/hlog.pc" "$work/cmake-prefix/share/pkgconfig/hlog.pc" ||
        { diff "$work/prefix/share/pkgconfig/hlog.pc" "$work/cmake-prefix/share/pkgconfig/hlog.pc"; exit 1; }
    build_with_pkg_config
    app=$work/consumer
    ;;
subdirectory | fetchcontent)
    quiet cmake -S "$source/tests/consumers/$mode" -B "$work/consumer" \
        -DCMAKE_CXX_COMPILER="$cxx" -DHLOG_SOURCE_DIR="$source"
    quiet cmake --build "$work/consumer"
    check_nothing_of_hlog_built "$work/consumer"
    app=$work/consumer/consumer
    ;;
subdirectory-install | fetchcontent-install)
    # No hlog option: hlog's install rules are on when it is vendored, so greeter's export finds
    # hlog's target in an export set, and greeter's install puts hlog's package beside its own.
    quiet cmake -S "$source/tests/consumers/vendoring" -B "$work/library" \
        -DCMAKE_CXX_COMPILER="$cxx" -DHLOG_SOURCE_DIR="$source" -DHLOG_VENDORED_BY="${mode%-install}" \
        -DCMAKE_INSTALL_PREFIX="$work/prefix"
    quiet cmake --build "$work/library"
    check_nothing_of_hlog_built "$work/library"
    quiet cmake --install "$work/library"
    # greeter.hpp is the library's own header, the one file that belongs straight in include/.
    check_installed_headers ! -name greeter.hpp
    quiet cmake -S "$source/tests/consumers/vendoring/app" -B "$work/consumer" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix"
    quiet cmake --build "$work/consumer"
    app=$work/consumer/consumer
    ;;
*)
    echo "unknown mode $mode"; exit 2
    ;;
esac

out=$("$app" hello)
echo "$out"
line='^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]:\['
echo "$out" | sed -n 1p | grep -Eq "${line}INFO      \]--\[consumer started with 1 argument\(s\)\]$"
echo "$out" | sed -n 2p | grep -Eq "${line}WARNING   \]--\[first argument: hello\]$"
[ "$(echo "$out" | wc -l)" -eq 2 ]
echo "ok: $mode"

#!/usr/bin/env bash
# The kit as a host developer gets it, after scripts/package:
#   native: cmake --install into a temporary prefix, the prefix moved, the
#     example host built there with find_package and run, its PBM compared with
#     netpbm's; a one-file program built with pkg-config; mpconv from the moved
#     tree, each picture format through its reader; the .tar.gz and the .debs
#     (dpkg -x, dpkg-deb -I) against the guide, every .deb in out/packages/
#     through lintian and, as root, installed and removed with apt; the Qt 6
#     and Pillow plug-ins' dependencies, and the guide's command for each on
#     the moved tree and the unpacked .debs;
#   win32: the SDK ZIP unpacked, its files against the guide, the version
#     resources and the export table, the example built with mingw-w64 from
#     the ZIP alone and run under Wine.
# Writes only inside a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
packages=$root/out/packages
version=$(sed -n 's/^project(macpaint_filter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The library folder the packages were built with (Debian's multiarch one for /usr).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' build/package/CMakeCache.txt)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

check() {  # check WHAT HAVE WANT
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1"
        echo "  have: $2"
        echo "  want: $3"
        failures=$((failures + 1))
    fi
}
check_lists() {  # check_lists WHAT HAVE_FILE WANT_FILE, one entry a line
    if cmp -s "$2" "$3"; then
        echo "ok: $1"
    else
        echo "FAIL: $1 (- wanted, + had)"
        diff "$3" "$2" | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/'
        failures=$((failures + 1))
    fi
}
check_files_equal() {  # check_files_equal WHAT HAVE_FILE WANT_FILE
    if cmp -s "$2" "$3"; then echo "ok: $1"; else echo "FAIL: $1 ($2 differs from $3)"; failures=$((failures + 1)); fi
}

# The files the guide says a package holds: the first word of each line of the
# first text block after the heading.
guide_list() {  # guide_list HEADING
    awk -v heading="$1" '
        $0 == heading {found = 1; next}
        found && /^```/ {if (inside) exit; inside = 1; next}
        inside && NF {print $1}' docs/host-guide.md | sed "s|/lib/x86_64-linux-gnu/|/$libdir/|" | sort
}

# Pictures: netpbm's MacPaint file of the project's page; netpbm's decoding is
# what every load must give.
pbmtomacp samples/page.pbm >"$tmp/page.mac"
macptopbm "$tmp/page.mac" >"$tmp/want.pbm" 2>/dev/null

# Runs the example on page.mac, then on the copy it saved (which has a MacBinary
# header), in the current folder; checks what it prints and writes.
run_example() {  # run_example LABEL COMMAND...
    local label=$1
    shift
    cp "$tmp/page.mac" page.mac
    rm -f page.pbm copy.mac copy.pbm again.mac
    "$@" page.mac page.pbm copy.mac >run1.txt 2>&1 || true
    "$@" copy.mac copy.pbm again.mac >run2.txt 2>&1 || true
    check "$label: probe" "$(grep '^probe' run1.txt | tr -d '\r')" \
        "probe: format 51, 576 x 720, 1 bit per pixel, Run Length compression, 51840 bytes decoded"
    check "$label: load" "$(grep '^load:' run1.txt | tr -d '\r')" "load: 1, success, 720 rows into page.pbm"
    check "$label: save" "$(grep '^save' run1.txt | tr -d '\r')" "save: 1, success, copy.mac"
    check "$label: load of the saved copy" "$(grep '^load:' run2.txt | tr -d '\r')" \
        "load: 1, success, 720 rows into copy.pbm"
    check_files_equal "$label: PBM equals macptopbm's" page.pbm "$tmp/want.pbm"
    check_files_equal "$label: PBM of the saved copy equals macptopbm's" copy.pbm "$tmp/want.pbm"
    macptopbm copy.mac >copy-netpbm.pbm 2>/dev/null || true
    check_files_equal "$label: macptopbm reads the saved copy" copy-netpbm.pbm "$tmp/want.pbm"
}

# The objects a run of mpconv initialises, by file name, from the dynamic
# loader's trace.
loaded_by() {  # loaded_by MPCONV ARGUMENT...
    rm -rf "$tmp/ld" && mkdir "$tmp/ld"
    LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld/trace" "$@" >/dev/null 2>&1 || true
    sed -n 's|.*calling init: .*/||p' "$tmp/ld"/trace.* | sort
}
# Each format through its reader module, found from the tree's own mpconv; a
# decode maps no image library, no reader and no C++ runtime (mpconv carries its
# own), an encode its format's alone.
check_readers() {  # check_readers LABEL MPCONV
    local label=$1 mpconv=$2 work format libraries
    work=$(mktemp -d "$tmp/readers.XXXXXX")
    pamcut -width 64 -height 48 samples/page.pbm >"$work/pic.pbm"
    pnmtopng "$work/pic.pbm" >"$work/pic.png"
    pnmtojpeg "$work/pic.pbm" >"$work/pic.jpg" 2>/dev/null
    ppmtogif "$work/pic.pbm" >"$work/pic.gif" 2>/dev/null
    pamtotiff -g4 "$work/pic.pbm" >"$work/pic.tif" 2>/dev/null
    cwebp -quiet -lossless "$work/pic.png" -o "$work/pic.webp"
    for format in png jpg gif tif webp pbm; do
        check "$label encodes $format" "$("$mpconv" encode "$work/pic.$format" -o "$work/$format.mac" 2>&1 &&
            "$mpconv" info "$work/$format.mac" | grep -c '; loads whole$')" "1"
    done
    libraries=$(loaded_by "$mpconv" decode "$tmp/page.mac" -o "$work/page.pbm" |
        { grep -E '^(libpng|libjpeg|libgif|libwebp|libtiff|libnetpbm|libz\.|libstdc\+\+|mpconv-reader-)' || true; } |
        paste -sd ' ')
    check "$label: a decode maps no image library and no C++ runtime" "$libraries" ""
    libraries=$(loaded_by "$mpconv" encode "$work/pic.gif" -o "$work/again.mac" |
        { grep -E '^(libpng|libjpeg|libgif|libwebp|libtiff|libnetpbm|mpconv-reader-)' || true; } | paste -sd ' ')
    check "$label: an encode of a GIF maps its reader and giflib alone" "$libraries" "libgif.so.7 mpconv-reader-gif.so"
}

echo "== native: install, move, find_package"
cmake --install build/package --prefix "$tmp/installed" >/dev/null
mv "$tmp/installed" "$tmp/moved"
prefix=$tmp/moved
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$tmp/installed.txt"
{ guide_list "### The Debian package"; guide_list "### The gdk-pixbuf loader package"
  guide_list "### The Qt 6 image plug-in package"; guide_list "### The Pillow plug-in package"; } |
    sed 's|^/usr/||' | sort >"$tmp/guide-native.txt"
check_lists "installed files are the ones the guide lists" "$tmp/installed.txt" "$tmp/guide-native.txt"
check "no absolute source, build or install path in the installed tree" \
    "$(grep -rlF -e "$root" -e "$tmp/installed" "$prefix" || true)" ""

# The package's targets and its version file.
mkdir -p "$tmp/consumer"
cat >"$tmp/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(MacPaintFilter 1.0 REQUIRED)
foreach(target host_interface krn mac)
  get_target_property(type MacPaintFilter::${target} TYPE)
  message(STATUS "target ${target} ${type}")
endforeach()
message(STATUS "version ${MacPaintFilter_VERSION}")
get_target_property(includes MacPaintFilter::host_interface INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "includes ${includes}")
find_package(MacPaintFilter 2.0 QUIET)
message(STATUS "2.0 found: ${MacPaintFilter_FOUND}")
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/consumer.txt" 2>&1 || true
check "imported targets" "$(sed -n 's/^-- target //p' "$tmp/consumer.txt" | paste -sd ' ')" \
    "host_interface INTERFACE_LIBRARY krn SHARED_LIBRARY mac MODULE_LIBRARY"
check "package version" "$(sed -n 's/^-- version //p' "$tmp/consumer.txt")" "$version"
check "a request for 2.0 is refused" "$(sed -n 's/^-- 2.0 found: //p' "$tmp/consumer.txt")" "0"
# The guide's #include <filter_host.h>: the package's include folder holds both headers.
includes=$(sed -n 's/^-- includes //p' "$tmp/consumer.txt")
check "CMake's include folder" "$(realpath -m "$includes")" "$prefix/include/macpaint-filter"
check "the include folder holds filter_host.h and krn_stand_in.h" \
    "$(cd "$includes" 2>/dev/null && ls filter_host.h krn_stand_in.h | paste -sd ' ')" "filter_host.h krn_stand_in.h"

cmake -S "$prefix/share/doc/macpaint-filter/examples/host" -B "$tmp/example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$tmp/example" >/dev/null
check "the example's module is the moved tree's" "$(cat "$tmp/example/module_path.txt")" \
    "$prefix/$libdir/macpaint-filter/mac.so"
mkdir -p "$tmp/run-native" && cd "$tmp/run-native"
run_example "native example" "$tmp/example/macpaint_host" "$(cat "$tmp/example/module_path.txt")"
cd "$root"

echo "== native: pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
check "pkg-config version" "$(pkg-config --modversion macpaint-filter)" "$version"
moduledir=$(pkg-config --variable=moduledir macpaint-filter)
check "pkg-config's include folder is CMake's" \
    "$(realpath -m "$(pkg-config --cflags-only-I macpaint-filter | sed 's/^ *-I//; s/ *$//')")" "$prefix/include/macpaint-filter"
cat >"$tmp/probe.c" <<'C'
/* Probes a file through the module in moduledir. */
#include <filter_host.h>
#include <krn_stand_in.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    char16_t name[256];
    size_t i = 0;
    void* module = dlopen(MODULE_DIR "/mac.so", RTLD_NOW);
    if (!module || argc != 2) return 2;
    for (; argv[1][i] && i < 255; ++i) name[i] = (char16_t)argv[1][i];
    name[i] = 0;
    FltInfoProc info;
    void* found = dlsym(module, "fltInfo");
    memcpy(&info, &found, sizeof info);
    FileInfoRecord record = {0};
    InfoRequest request = {0};
    request.file = krnOpen(name, KRN_OPEN_READ, KRN_PERMISSION_READ);
    request.info = &record;
    FilterResult r = info(&request);
    krnClose(request.file);
    printf("%d %d %d x %d\n", (int)r, (int)record.format, (int)record.width, (int)record.height);
    return 0;
}
C
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -DMODULE_DIR="\"$moduledir\"" "$tmp/probe.c" -o "$tmp/probe" \
    $(pkg-config --cflags --libs macpaint-filter) -ldl
check "a program built with pkg-config probes through moduledir" \
    "$(LD_LIBRARY_PATH=$(pkg-config --variable=libdir macpaint-filter) "$tmp/probe" "$tmp/page.mac")" "1 51 576 x 720"

echo "== native: the guide's examples"
# Every C block of the guide, in order, built against the kit with pkg-config
# and run: a page made and freed, page.mac probed, loaded from memory and saved
# back into memory.
awk '/^```c$/ {inside = 1; next} inside && /^```$/ {inside = 0; print ""; next} inside' docs/host-guide.md \
    >"$tmp/guide_examples.c"
cat >"$tmp/guide_run.c" <<'C'
/* Runs the guide's examples on page.mac through the module in moduledir. */
#include <filter_host.h>
#include <krn_stand_in.h>
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include "guide_examples.c"

static int32_t copy_row(int32_t context, BitmapDescriptor* bitmap, const uint8_t* row, int32_t flags,
                        int32_t index, int32_t rows, int32_t data) {
    uint8_t* pixels = krnBitmapRow(bitmap, index);
    (void)context, (void)flags, (void)rows, (void)data;
    if (!pixels) return FLT_NO_MEMORY;
    memcpy(pixels, row, 72);
    return FLT_SUCCESS;
}
static uint8_t supply_row[72];
static ConversionRecord supply_conversion;
static int32_t begin_rows(BitmapDescriptor* copy, int32_t* session, int32_t bits_per_pixel, int32_t* user_data,
                          uint8_t** row_buffer, int32_t one, int32_t direct_rows, int32_t row_option,
                          ConversionRecord** conversion) {
    (void)copy, (void)bits_per_pixel, (void)user_data, (void)one, (void)direct_rows, (void)row_option;
    *session = 0;
    *row_buffer = supply_row;
    supply_conversion.bits_as_is = 1;
    *conversion = &supply_conversion;
    return FLT_SUCCESS;
}
static int32_t get_row(BitmapDescriptor* copy, int32_t session, uint8_t* row_buffer, int32_t index, int32_t one,
                       int32_t user_data, int32_t direct_rows, int32_t row_option, ConversionRecord* conversion) {
    const uint8_t* pixels = krnBitmapRow(copy, index);
    (void)session, (void)one, (void)user_data, (void)direct_rows, (void)row_option, (void)conversion;
    if (!pixels) return FLT_NO_MEMORY;
    memcpy(row_buffer, pixels, 72);
    return FLT_SUCCESS;
}
static int32_t end_rows(BitmapDescriptor* copy, int32_t* session, int32_t* user_data, uint8_t** row_buffer,
                        ConversionRecord** conversion) {
    (void)copy, (void)session, (void)user_data, (void)row_buffer, (void)conversion;
    return FLT_SUCCESS;
}

int main(int argc, char** argv) {
    static uint8_t bytes[200000], saved[69760];
    char16_t name[512];
    size_t i = 0;
    void* module = dlopen(MODULE_DIR "/mac.so", RTLD_NOW);
    if (!module || argc != 3) return 2;
    FltInfoProc info;
    FltLoadProc load;
    FltSaveProc save;
    MirlLoadProc notify;
    void* found = dlsym(module, "fltInfo");
    memcpy(&info, &found, sizeof info);
    found = dlsym(module, "fltLoad");
    memcpy(&load, &found, sizeof load);
    found = dlsym(module, "fltSave");
    memcpy(&save, &found, sizeof save);
    found = dlsym(module, FLT_LOAD_NOTIFICATION_NAME);
    memcpy(&notify, &found, sizeof notify);
    if (!info || !load || !save || !notify || notify() != 1) return 2;
    printf("page made, checked and freed: %d\n", page_round_trip());
    for (; argv[1][i] && i + 1 < sizeof name / sizeof name[0]; ++i) name[i] = (char16_t)argv[1][i];
    name[i] = 0;
    FileInfoRecord record;
    FilterResult r = probe_file(info, name, &record);
    printf("probe: %d, %d x %d\n", (int)r, (int)record.width, (int)record.height);
    FILE* in = fopen(argv[1], "rb");
    if (!in) return 2;
    size_t size = fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    BitmapDescriptor page;
    if (new_page(&page) != 1) return 2;
    LoadRequest load_request;
    memset(&load_request, 0, sizeof load_request);
    load_request.bitmap = &page;
    load_request.row_sink = copy_row;
    printf("load from memory: %d\n", (int)load_from_memory(load, &load_request, bytes, (uint32_t)size));
    SaveRequest save_request;
    memset(&save_request, 0, sizeof save_request);
    save_request.bitmap = &page;
    save_request.bits_per_pixel = 1;
    save_request.direct_rows = 1;
    save_request.begin_rows = begin_rows;
    save_request.get_row = get_row;
    save_request.end_rows = end_rows;
    int32_t saved_size = -1;
    printf("save to memory: %d\n", (int)save_to_memory(save, &save_request, saved, sizeof saved, &saved_size));
    FILE* out = fopen(argv[2], "wb");
    if (!out || saved_size < 0 || fwrite(saved, 1, (size_t)saved_size, out) != (size_t)saved_size || fclose(out)) return 2;
    int freed = krnFreeBitmap(&page);
    printf("freed: %d, again: %d\n", freed, krnFreeBitmap(&page));
    printf("memory files left: %d %d\n", (int)krnMemFileGet(u"memory:picture.mac", NULL, 0),
           (int)krnMemFileGet(u"memory:copy.mac", NULL, 0));
    return 0;
}
C
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -DMODULE_DIR="\"$moduledir\"" -I"$tmp" "$tmp/guide_run.c" \
    -o "$tmp/guide_run" $(pkg-config --cflags --libs macpaint-filter) -ldl
(cd "$tmp" && LD_LIBRARY_PATH=$(pkg-config --variable=libdir macpaint-filter) ./guide_run page.mac guide-copy.mac \
    >guide_run.txt 2>&1) || true
check "the guide's examples run" "$(paste -sd '|' "$tmp/guide_run.txt")" \
    "page made, checked and freed: 1|probe: 1, 576 x 720|load from memory: 1|save to memory: 1|freed: 1, again: -1|memory files left: -1 -1"
macptopbm "$tmp/guide-copy.mac" >"$tmp/guide-copy.pbm" 2>/dev/null || true
check_files_equal "the guide's save to memory, as macptopbm reads it" "$tmp/guide-copy.pbm" "$tmp/want.pbm"
unset PKG_CONFIG_PATH

# The example host uses no kernel service or constant that the guide leaves out.
check "every kernel name examples/host/host.c uses is in the guide" \
    "$(for name in $(grep -o 'krn[A-Z][A-Za-z]*\|KRN_[A-Z_]*' examples/host/host.c | sort -u); do
        grep -qF "\`$name" docs/host-guide.md || echo "$name"; done | paste -sd ' ')" ""

echo "== native: mpconv from the moved tree"
check "mpconv --version" "$("$prefix/bin/mpconv" --version)" "mpconv $version"
check "mpconv finds its module in the moved tree" \
    "$("$prefix/bin/mpconv" info "$tmp/page.mac" | grep -c '; loads whole$')" "1"
check "mpconv info with --module" \
    "$("$prefix/bin/mpconv" --module "$prefix/$libdir/macpaint-filter/mac.so" info "$tmp/page.mac" | grep -c '; loads whole$')" "1"
check_readers "mpconv of the moved tree" "$prefix/bin/mpconv"

echo "== native: the .tar.gz and the .debs"
tarball=$(ls "$packages"/macpaint-filter-"$version"-linux-*.tar.gz)
tar tzf "$tarball" | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$tmp/tarball.txt"
check_lists "the .tar.gz holds the install tree" "$tmp/tarball.txt" "$tmp/installed.txt"
# Every package unpacked into one tree, as apt installs them side by side; each
# package's own files from its listing.
check_deb() {  # check_deb PACKAGE GUIDE-HEADING [ARCHITECTURE]
    local package=$1 deb depends elf needed path owner candidate
    deb=$(ls "$packages/${package}_${version}"_*.deb)
    dpkg -x "$deb" "$tmp/deb"
    dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print substr($6, 2) }' | sort >"$tmp/deb-$package.txt"
    guide_list "$2" >"$tmp/guide-deb-$package.txt"
    check_lists "$package: the .deb puts every file where the guide says" "$tmp/deb-$package.txt" \
        "$tmp/guide-deb-$package.txt"
    field() { dpkg-deb -f "$deb" "$1"; }
    check "$package: Package" "$(field Package)" "$package"
    check "$package: Version" "$(field Version)" "$version"
    check "$package: Architecture" "$(field Architecture)" "${3:-$(dpkg --print-architecture)}"
    check "$package: Maintainer has a name and an address" \
        "$(field Maintainer | grep -cE '^[^<>]+ <[^@<> ]+@[^@<> ]+>$')" "1"
    # Every shared library a packaged program or library needs comes from a
    # package the .deb depends on: macpaint-filter for the kernel, Debian's for
    # the rest (or from the .deb itself).
    depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
    for elf in $(grep -E '\.so$|^/usr/bin/' "$tmp/deb-$package.txt"); do
        for needed in $(readelf -d "$tmp/deb$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            if [ -e "$tmp/deb/usr/$libdir/macpaint-filter/$needed" ]; then
                [ "$package" = macpaint-filter ] ||
                    check "$package depends on macpaint-filter, for $needed of $elf" \
                        "$(grep -cx macpaint-filter <<<"$depends")" "1"
                continue
            fi
            # The file the loader picks, under either spelling of a merged /usr.
            path=$(ldd "$tmp/deb$elf" | awk -v n="$needed" '$1 == n { print $3 } $1 ~ ("/" n "$") { print $1 }')
            owner=
            for candidate in ${path:+"$path" "/usr$path" "${path#/usr}"}; do
                owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/[:,].*//p' || true)
                [ -n "$owner" ] && break
            done
            check "$package depends on $owner, for $needed of $elf" "$(grep -cx "$owner" <<<"$depends")" "1"
        done
    done
    check "$package: copyright states the licence" \
        "$(grep -c '^License: Expat' "$tmp/deb/usr/share/doc/$package/copyright")" "2"
}
check_deb macpaint-filter "### The Debian package"
check_deb macpaint-pixbuf-loader "### The gdk-pixbuf loader package"
check_deb qt6-image-formats-plugin-macpaint "### The Qt 6 image plug-in package"
check_deb python3-pillow-macpaint "### The Pillow plug-in package" all  # Python alone
check "mpconv of the .deb tree" "$("$tmp/deb/usr/bin/mpconv" --version)" "mpconv $version"
check_readers "mpconv of the .deb tree" "$tmp/deb/usr/bin/mpconv"

# Debian's own check of every package made: no error, and no warning that an
# override in the package does not explain.
for deb in "$packages"/*.deb; do
    name=$(basename "$deb")
    lintian_status=0
    lintian --fail-on error,warning "$deb" >"$tmp/lintian-$name.txt" 2>&1 || lintian_status=$?
    check "$name: lintian finds no error or warning" \
        "$lintian_status $(grep -E '^[EW]: ' "$tmp/lintian-$name.txt" | paste -sd ' ')" "0 "
done
check "the gdk-pixbuf loader of the .deb tree finds the kernel" \
    "$(ldd "$tmp/deb/usr/$libdir/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-macpaint.so" |
        awk '$1 == "krn.so" { print $3 }')" "$tmp/deb/usr/$libdir/gdk-pixbuf-2.0/2.10.0/loaders/../../../macpaint-filter/krn.so"

echo "== native: the Qt 6 and Pillow plug-ins"
# Each depends on the module's package at this version and on its own host's
# libraries, never on another host's.
qt_depends=$(dpkg-deb -f "$(ls "$packages"/qt6-image-formats-plugin-macpaint_"$version"_*.deb)" Depends)
pillow_depends=$(dpkg-deb -f "$(ls "$packages"/python3-pillow-macpaint_"$version"_all.deb)" Depends)
check "the Qt plug-in depends on the module at its version" "$(grep -c "macpaint-filter (= $version)" <<<"$qt_depends")" "1"
check "the Qt plug-in depends on no other host" "$(grep -ciE 'python|pixbuf|gtk|glib' <<<"$qt_depends" || true)" "0"
check "the Pillow plug-in depends on the module at its version and on python3-pil" \
    "$(tr ',' '\n' <<<"$pillow_depends" | grep -cE "^ *(macpaint-filter \(= $version\)|python3-pil)$")" "2"
check "the Pillow plug-in depends on no other host" "$(grep -ciE 'qt|pixbuf|gtk|glib' <<<"$pillow_depends" || true)" "0"
# The guide's one command for each host, as written there, on the moved tree
# and on the unpacked .deb tree; netpbm's reading of the page is what they must show.
sed -n "/^cat > show.cpp <<'CPP'$/,/^CPP$/p" docs/host-guide.md | sed '1d;$d' >"$tmp/show.cpp"
qt_command=$(grep -m1 '^g++ .*show.cpp' docs/host-guide.md)
pillow_command=$(grep -m1 '^python3 -c "import pillow_macpaint' docs/host-guide.md)
mkdir -p "$tmp/hosts" && cd "$tmp/hosts"
cp "$tmp/show.cpp" show.cpp
cp "$tmp/page.mac" CHRISTIE.MAC
qt_plugins=$(sed -n 's/^MAC_INSTALL_QT_PLUGINDIR:[A-Z]*=//p' "$root/build/package/CMakeCache.txt")
python_dir=$(sed -n 's/^MAC_INSTALL_PYTHONDIR:[A-Z]*=//p' "$root/build/package/CMakeCache.txt")
for tree in "moved tree:$prefix" ".deb tree:$tmp/deb/usr"; do
    label=${tree%%:*}
    base=${tree#*:}
    rm -f show c.png
    check "$label: the guide's Qt program reads CHRISTIE.MAC" \
        "$(QT_PLUGIN_PATH=$base/${qt_plugins%/imageformats} bash -c "$qt_command" 2>&1)" "576 x 720, depth 1, read"
    # The guide's python3 is Debian's.
    PYTHONPATH=$base/$python_dir PYTHONDONTWRITEBYTECODE=1 bash -c "${pillow_command/#python3/\/usr\/bin\/python3}" ||
        echo "the guide's Pillow command failed"
    check "$label: the guide's Pillow command writes the page's pixels" \
        "$(/usr/bin/python3 -c "from PIL import Image; print(Image.open('c.png').convert('1').tobytes() == Image.open('$tmp/want.pbm').convert('1').tobytes())" 2>&1)" "True"
done
cd "$root"

echo "== native: the .debs installed and removed with apt"
# As a user installs them: Debian's triggers put the loader in gdk-pixbuf's
# cache and the type in the MIME database, and take them out again; Qt programs
# and Python find their plug-ins where Debian keeps them, and the Pillow
# plug-in is byte-compiled on install and cleaned on removal.
installed_status() { dpkg-query -W -f='${Status}\n' "$@" 2>/dev/null | grep -c 'install ok installed' || true; }
pixbuf_cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
debs=("$packages/macpaint-filter_${version}"_*.deb "$packages/macpaint-pixbuf-loader_${version}"_*.deb
      "$packages/qt6-image-formats-plugin-macpaint_${version}"_*.deb "$packages/python3-pillow-macpaint_${version}"_all.deb)
all_packages=(macpaint-filter macpaint-pixbuf-loader qt6-image-formats-plugin-macpaint python3-pillow-macpaint)
pillow_dir=/usr/lib/python3/dist-packages/pillow_macpaint
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: installing the .debs with apt needs root"
elif [ "$(installed_status "${all_packages[@]}")" != 0 ]; then
    echo "skip: a macpaint package is installed already, and the check would remove it"
else
    mkdir -p "$tmp/apt"
    cp "$tmp/page.mac" "$tmp/apt/pic.mac"
    type_of() { gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }
    apt_status=0
    DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=300 "${debs[@]}" \
        >"$tmp/apt/install.txt" 2>&1 || apt_status=$?
    check "apt installs the packages" "$apt_status $(installed_status "${all_packages[@]}")" "0 4"
    check "gdk-pixbuf's loaders cache lists the loader" "$(grep -c '^"macpaint"' "$pixbuf_cache")" "1"
    check_readers "the installed mpconv" /usr/bin/mpconv
    check "a .mac file has the type image/x-macpaint" "$(type_of "$tmp/apt/pic.mac")" "image/x-macpaint"
    gdk-pixbuf-thumbnailer -s 256 "$tmp/apt/pic.mac" "$tmp/apt/thumb.png" 2>"$tmp/apt/thumbnailer.txt" || true
    check "gdk-pixbuf-thumbnailer makes the thumbnail of a MacPaint file" \
        "$(file -b "$tmp/apt/thumb.png" | cut -d, -f1-2)" "PNG image data, 205 x 256"
    check "a Qt program reads a MacPaint file through the installed plug-in" \
        "$(env -u QT_PLUGIN_PATH "$tmp/hosts/show" "$tmp/apt/pic.mac" 2>&1)" "576 x 720, depth 1, read"
    check "the installed Pillow plug-in was byte-compiled" "$(ls "$pillow_dir/__pycache__" | grep -c '^__init__\.')" "1"
    check "Python opens a MacPaint file through the installed plug-in" \
        "$(cd "$tmp/apt" && env -u PYTHONPATH /usr/bin/python3 -c "import pillow_macpaint; from PIL import Image; im = Image.open('pic.mac'); print(im.format, im.mode, im.size)" 2>&1)" \
        "MACPAINT 1 (576, 720)"
    apt_status=0
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -o DPkg::Lock::Timeout=300 "${all_packages[@]}" \
        >"$tmp/apt/remove.txt" 2>&1 || apt_status=$?
    check "apt removes the packages" "$apt_status $(installed_status "${all_packages[@]}")" "0 0"
    check "nothing of the Pillow plug-in is left" "$(ls -d "$pillow_dir" 2>/dev/null || true)" ""
    check "gdk-pixbuf's loaders cache no longer lists the loader" "$(grep -c '^"macpaint"' "$pixbuf_cache" || true)" "0"
    check "a .mac file has no type of its own again" "$(type_of "$tmp/apt/pic.mac")" "application/octet-stream"
fi

echo "== win32: the SDK ZIP"
zip=$packages/macpaint-filter-sdk-$version-win32.zip
unzip -q "$zip" -d "$tmp/zip"
sdk=$tmp/zip/macpaint-filter-sdk-$version-win32
(cd "$sdk" && find . -type f | sed 's|^\./||' | sort) >"$tmp/zip.txt"
guide_list "### The Windows SDK" >"$tmp/guide-zip.txt"
check_lists "the ZIP holds the files the guide lists" "$tmp/zip.txt" "$tmp/guide-zip.txt"

# FileVersion and ProductVersion strings, and the fixed version numbers.
IFS=. read -r major minor patch <<<"$version"
hex16() { printf '%02x%02x' $(($1 & 255)) $(($1 >> 8)); }
numbers="$(hex16 "$minor")$(hex16 "$major")0000$(hex16 "$patch")"
fixed="bd04effe00000100${numbers}${numbers}"  # signature, layout version, file and product versions
for dll in lib/macpaint-filter/mac.dll bin/krn.dll; do
    strings=$(wrestool -x --raw -t 16 "$sdk/$dll" | strings -el | paste -sd ' ')
    name=$(basename "$dll")
    for want in "FileVersion $version" "ProductVersion $version" "OriginalFilename $name" \
        "LegalCopyright Copyright (c) 2026 the MacPaint filter authors. MIT License." "ProductName MacPaint filter"; do
        check "$name version resource: $want" "$(grep -c -F "$want" <<<"$strings")" "1"
    done
    check "$name fixed file version" \
        "$(wrestool -x --raw -t 16 "$sdk/$dll" | od -An -tx1 -v | tr -d ' \n' | grep -o "bd04effe.\{40\}" | head -n 1)" "$fixed"
done
tests/check_exports.sh pe i686-w64-mingw32-objdump "$sdk/lib/macpaint-filter/mac.dll" ||
    failures=$((failures + 1))

cmake -S "$sdk/share/doc/macpaint-filter/examples/host" -B "$tmp/example-win32" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DMacPaintFilter_DIR="$sdk/lib/cmake/MacPaintFilter" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$tmp/example-win32" >/dev/null
check "the example's module is the ZIP's" "$(cat "$tmp/example-win32/module_path.txt")" \
    "$sdk/lib/macpaint-filter/mac.dll"
WINEDEBUG=-all wine cmd /c exit >/dev/null 2>&1 || true
mkdir -p "$tmp/run-win32" && cd "$tmp/run-win32"
cp -r "$sdk" sdk
run_example "win32 example under Wine" "$root/cmake/wine-run" "$tmp/example-win32/macpaint_host.exe" \
    'sdk\lib\macpaint-filter\mac.dll'
cd "$root"

if [ "$failures" -ne 0 ]; then
    echo "kit_test: $failures failed"
    exit 1
fi
echo "kit_test: every check passed"

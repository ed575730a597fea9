#!/bin/sh
# build.sh SOURCE_DIR BUILD_DIR OUT: links xpldiff against that build's libraries.
set -e
src=$1; bld=$2; out=$3
here=$(dirname "$0")
c++ -std=c++20 -O1 -I"$src" $(pkg-config --cflags oniguruma icu-uc) "$here/xpldiff.cc" -o "$out" \
    "$bld/libvantrel_xpl.a" "$bld/libvantrel_object.a" "$bld/libvantrel_runtime.a" \
    $(pkg-config --libs oniguruma icu-uc icu-i18n ossp-uuid 2>/dev/null || pkg-config --libs oniguruma icu-uc icu-i18n) \
    -lcrypto -lz -lpthread -ldl

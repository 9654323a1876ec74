#!/usr/bin/env bash
# Builds the three libraries the programs take from outside the base system
# with only what the programs use, from Debian 12's own source packages:
#   ffmpeg  libavformat, libavcodec, libavutil: the FLV muxer, the rtmp,
#           rtmps, tcp and tls protocols (TLS through OpenSSL, the stack
#           libcurl uses), the h264 demuxer (it names the publisher's input
#           in the stream dump) and, for the publisher benchmark's floor, the
#           flv demuxer with the h264 and aac parsers
#   curl    libcurl, HTTP(S) over OpenSSL only, CA bundle
#           /etc/ssl/certs/ca-certificates.crt
#   zbar    libzbar, the QR code reader only
# Everything else (libev, json-c, libjpeg-turbo, mhash, libb64, OpenSSL)
# comes from Debian's binary packages.
#
#   scripts/build_deps.sh [TARGET...]        build what is missing (TARGET: host, armhf; default host)
#   scripts/build_deps.sh --pkg-config-path TARGET
#                                            print the pkg-config folders of the cached builds;
#                                            builds nothing, fails when one is missing
#   scripts/build_deps.sh --update [TARGET...]
#                                            refresh the source package lists first
#
# Sources are fetched with `apt-get source` through a private sources list
# (deb-src entries of bookworm, bookworm-updates and bookworm-security); the
# machine's apt configuration and package lists are not touched.
#
# Results are cached outside the source tree, in $KIVO_DEPS_CACHE (default
# /var/cache/kivo-deps), one installed prefix per library:
#   <lib>-<source version>-<target>-<hash of recipe, options, patches, compiler>
# so every clone on the machine shares them and a second run builds nothing.
# Build logs stay in <cache>/logs; only a summary is printed. A failure stops
# the run with a message naming the library and the reason.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache=${KIVO_DEPS_CACHE:-/var/cache/kivo-deps}
jobs=${KIVO_DEPS_JOBS:-2}
patches=$top/scripts/patches
LIBS=(ffmpeg curl zbar)
ARMHF_TRIPLET=arm-linux-gnueabihf
# mirror, SUITES and private_apt_sources.
. "$top/scripts/debian_archive.sh"

die() { echo "build_deps: $*" >&2; exit 1; }

# --- private apt configuration -------------------------------------------
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")

apt_setup() { private_apt_sources "$apt_dir" deb-src "*Sources*"; }

apt_update() {
  mkdir -p "$cache/logs"
  # apt-get update may end well with no list fetched: the lists decide.
  apt-get "${apt_opts[@]}" update >"$cache/logs/apt-update.log" 2>&1 || true
  lists_present ||
    die "${LIBS[*]}: no source reachable, the source package lists of $mirror could not be fetched (see $cache/logs/apt-update.log)"
}

lists_present() { compgen -G "$apt_dir/lists/*Sources*" >/dev/null; }

# Newest source version of package $1 in the private lists.
source_version() {
  { apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null || true; } | awk '/^Version:/ {print $2}' |
    sort -V | tail -1   # dpkg order equals sort -V for these (same epoch)
}

# --- recipes -------------------------------------------------------------
# Each recipe runs in the unpacked source folder with PREFIX, TARGET, HOSTOPT
# (--host=... for autotools when crossing) set, and the build environment
# exported. The text of a recipe is part of its cache key.

recipe_ffmpeg() {
  local cross=()
  if [ "$TARGET" = armhf ]; then
    cross=(--enable-cross-compile --cross-prefix=$ARMHF_TRIPLET- --arch=arm --target-os=linux
           --pkg-config=pkg-config)
  fi
  ./configure --prefix="$PREFIX" --libdir="$PREFIX/lib" "${cross[@]}" \
    --enable-shared --disable-static --enable-pic --disable-debug --disable-doc \
    --disable-programs --disable-autodetect --disable-asm \
    --disable-everything --disable-avdevice --disable-avfilter --disable-swscale \
    --disable-swresample --disable-postproc \
    --enable-network --enable-openssl --enable-version3 \
    --enable-muxer=flv --enable-protocol=rtmp,rtmps,tcp,tls \
    --enable-demuxer=h264,flv --enable-parser=h264,aac >"$LOG.configure" 2>&1 ||
    return 11
  make -j"$jobs" >"$LOG.build" 2>&1 || return 12
  make install >"$LOG.install" 2>&1 || return 13
  "${STRIP:-strip}" --strip-unneeded "$PREFIX"/lib/lib*.so.*.*.* >>"$LOG.install" 2>&1 || return 13
}

recipe_curl() {
  # Debian's OpenSSL flavour: the series without its last two patches, which
  # make the GnuTLS and NSS flavours (libcurl-gnutls, libcurl-nss).
  { patch -R -p1 --batch <debian/patches/99_nss.patch &&
    patch -R -p1 --batch <debian/patches/90_gnutls.patch; } >"$LOG.autoreconf" 2>&1 || return 10
  autoreconf -fi >>"$LOG.autoreconf" 2>&1 || return 10
  ./configure --prefix="$PREFIX" --libdir="$PREFIX/lib" $HOSTOPT \
    --enable-shared --disable-static --disable-dependency-tracking --disable-manual --disable-docs \
    --with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --without-ca-path \
    --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
    --disable-smtp --disable-gopher --disable-mqtt --disable-alt-svc --disable-hsts --disable-cookies \
    --disable-mime --disable-netrc --disable-doh --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth \
    --disable-negotiate-auth --disable-aws --disable-unix-sockets --disable-websockets \
    --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
    --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-libssh2 --without-libssh \
    --without-librtmp --without-gssapi --without-libgsasl >"$LOG.configure" 2>&1 || return 11
  make -j"$jobs" -C lib >"$LOG.build" 2>&1 || return 12
  { make -C lib install-strip && make -C include install && make install-pkgconfigDATA; } >"$LOG.install" 2>&1 ||
    return 13
}

recipe_zbar() {
  autoreconf -fi >"$LOG.autoreconf" 2>&1 || return 10
  ./configure --prefix="$PREFIX" --libdir="$PREFIX/lib" $HOSTOPT \
    --enable-shared --disable-static --disable-dependency-tracking --disable-nls --disable-doc \
    --disable-video --without-x --without-xshm --without-xv --without-jpeg --without-imagemagick \
    --without-graphicsmagick --without-npapi --without-gtk --without-gir --without-qt --without-qt5 \
    --without-python --without-java --without-dbus --enable-codes=qrcode >"$LOG.configure" 2>&1 ||
    return 11
  make -j"$jobs" -C zbar >"$LOG.build" 2>&1 || return 12
  { make -C zbar install-strip && make install-pkgconfigDATA install-zincludeHEADERS install-includeHEADERS; } \
    >"$LOG.install" 2>&1 || return 13
}

# After every recipe: the libraries find their siblings next to themselves
# (libavformat loads libavcodec from its own folder, also when staged).
finish_prefix() {
  local f
  for f in "$PREFIX"/lib/lib*.so.*; do
    [ -L "$f" ] && continue
    patchelf --set-rpath '$ORIGIN' "$f" >>"$LOG.install" 2>&1 || return 13
  done
  rm -f "$PREFIX"/lib/*.la
}

STEP_NAMES=([10]=autoreconf [11]=configure [12]=build [13]=install [14]=check)

# What each build must leave in its prefix: lib/libNAME.so for every NAME.
declare -A PRODUCTS=([ffmpeg]="avformat avcodec avutil" [curl]="curl" [zbar]="zbar")
check_products() {
  local n
  for n in ${PRODUCTS[$1]}; do
    [ -e "$PREFIX/lib/lib$n.so" ] || { echo "lib/lib$n.so was not installed" >>"$LOG.check"; return 14; }
  done
}

# --- keys ----------------------------------------------------------------
compiler_of() { [ "$1" = armhf ] && echo "$ARMHF_TRIPLET-gcc" || echo "${KIVO_DEPS_CC:-gcc}"; }

# key LIB TARGET VERSION: the cache folder's name.
key() {
  local lib=$1 target=$2 ver=$3 cc hash
  cc=$(compiler_of "$target")
  hash=$( {
    declare -f "recipe_$lib" finish_prefix
    echo "jobs-independent"
    "$cc" -dumpfullversion 2>/dev/null || echo "no-compiler"
    cat "$patches/$lib"/*.patch 2>/dev/null || true
  } | sha256sum | cut -c1-12)
  ver=${ver//:/_}
  echo "$lib-$ver-$target-$hash"
}

# --- checks --------------------------------------------------------------
# Build tools: a missing one stops the run before anything starts.
check_tools() {
  local lib=$1 target=$2 t
  local need=(make pkg-config dpkg-source apt-get tar xz patch patchelf)
  need+=("$(compiler_of "$target")")
  case $lib in curl|zbar) need+=(autoreconf automake libtoolize) ;; esac
  [ "$lib" = zbar ] && need+=(autopoint)
  for t in "${need[@]}"; do
    command -v "$t" >/dev/null ||
      die "$lib ($target): build tool '$t' is missing (scripts/install_deps.sh installs the build tools; armhf ones come with scripts/cross_build_armhf.sh)"
  done
  if [ "$lib" != zbar ] && ! pkg-config --exists openssl; then
    die "$lib ($target): OpenSSL development files for $target are missing (libssl-dev$([ "$target" = armhf ] && echo ':armhf'))"
  fi
}

target_env() {
  local target=$1
  unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
  if [ "$target" = armhf ]; then
    export PKG_CONFIG_LIBDIR=/usr/lib/$ARMHF_TRIPLET/pkgconfig:/usr/share/pkgconfig
    export CC=$ARMHF_TRIPLET-gcc CXX=$ARMHF_TRIPLET-g++ STRIP=$ARMHF_TRIPLET-strip
    HOSTOPT=--host=$ARMHF_TRIPLET
  else
    unset PKG_CONFIG_LIBDIR
    export CC=${KIVO_DEPS_CC:-gcc} CXX=${KIVO_DEPS_CXX:-g++} STRIP=strip
    HOSTOPT=""
  fi
  export CFLAGS="-O2 -g0" LC_ALL=C
}

# --- one library ---------------------------------------------------------
fetch_source() {
  local lib=$1 ver=$2 dir=$cache/src/$lib-${ver//:/_}
  if ! compgen -G "$dir/*.dsc" >/dev/null; then
    mkdir -p "$dir"
    (cd "$dir" && apt-get "${apt_opts[@]}" source -q --download-only "$lib=$ver") \
      >"$cache/logs/fetch-$lib.log" 2>&1 ||
      { rm -rf "$dir"; die "$lib: no source reachable for $lib=$ver (see $cache/logs/fetch-$lib.log)"; }
  fi
  DSC=$(ls "$dir"/*.dsc)
}

build_one() {
  local lib=$1 target=$2 ver k dest work t0 rc
  ver=$(source_version "$lib")
  [ -n "$ver" ] || die "$lib: no source package '$lib' in the lists ($cache/apt; try --update)"
  k=$(key "$lib" "$target" "$ver")
  dest=$cache/$k
  if [ -f "$dest/.complete" ]; then
    printf '%-7s %-6s %-22s cached    %s\n' "$lib" "$target" "$ver" "$dest"
    return 0
  fi
  (
    target_env "$target"
    check_tools "$lib" "$target"
    fetch_source "$lib" "$ver"
    t0=$SECONDS
    work=$cache/work/$k
    rm -rf "$work" "$dest"
    mkdir -p "$work"
    LOG=$cache/logs/$k
    dpkg-source -x --no-check "$DSC" "$work/src" >"$LOG.unpack" 2>&1 ||
      die "$lib ($target): unpacking $(basename "$DSC") failed (see $LOG.unpack)"
    local p
    for p in "$patches/$lib"/*.patch; do
      [ -f "$p" ] || continue
      patch -d "$work/src" -p1 --forward --batch <"$p" >>"$LOG.patch" 2>&1 ||
        die "$lib ($target): patch $(basename "$p") does not apply (see $LOG.patch)"
    done
    export PREFIX=$dest TARGET=$target HOSTOPT LOG jobs
    set +e
    (cd "$work/src" && set -e && "recipe_$lib" && finish_prefix && check_products "$lib")
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
      local step=${STEP_NAMES[$rc]:-step} log
      log=$LOG.$step
      [ -f "$log" ] || log=$LOG
      echo "build_deps: $lib ($target): $step failed; last lines of $log:" >&2
      tail -n 15 "$log" >&2 2>/dev/null || true
      rm -rf "$dest"
      die "$lib ($target): $step failed (full log: $log)"
    fi
    echo "$lib $ver $target built in $((SECONDS - t0)) s" >"$dest/.complete"
    rm -rf "$work"
    printf '%-7s %-6s %-22s built     %s (%d s, logs %s.*)\n' "$lib" "$target" "$ver" "$dest" \
      $((SECONDS - t0)) "$LOG"
  )
}

pc_path() {
  local target=$1 lib ver k out=""
  for lib in "${LIBS[@]}"; do
    ver=$(source_version "$lib")
    [ -n "$ver" ] || die "$lib: not built yet for $target (run scripts/build_deps.sh $target)"
    k=$(key "$lib" "$target" "$ver")
    [ -f "$cache/$k/.complete" ] || die "$lib: not built yet for $target, $cache/$k missing (run scripts/build_deps.sh $target)"
    out+="${out:+:}$cache/$k/lib/pkgconfig"
  done
  echo "$out"
}

# --- main ----------------------------------------------------------------
update=0
targets=()
case "${1:-}" in
  --pkg-config-path)
    [ $# -eq 2 ] || die "usage: build_deps.sh --pkg-config-path host|armhf"
    apt_setup
    pc_path "$2"
    exit 0 ;;
  --update) update=1; shift ;;
  -h|--help) sed -n '2,31p' "$0"; exit 0 ;;
esac
for t in "$@"; do
  case $t in host|armhf) targets+=("$t") ;; *) die "unknown target '$t' (host or armhf)" ;; esac
done
[ ${#targets[@]} -gt 0 ] || targets=(host)

mkdir -p "$cache/logs" "$cache/src" || die "cannot create the cache $cache (set KIVO_DEPS_CACHE)"
# One run at a time per cache: a second clone waits, then finds the results.
exec 9>"$cache/.lock"
flock 9
apt_setup
if [ $update -eq 1 ] || ! lists_present; then apt_update; fi
for target in "${targets[@]}"; do
  for lib in "${LIBS[@]}"; do build_one "$lib" "$target"; done
done

# Sourced by scripts/build_deps.sh and scripts/camera_vm.sh: the Debian
# archive they fetch from, and the sources list of a private apt
# configuration (the machine's own is left alone).
#
# The archive: $KIVO_DEPS_MIRROR (default deb.debian.org) serves debian/ and
# debian-security/.
mirror=${KIVO_DEPS_MIRROR:-http://deb.debian.org}
SUITES=("debian bookworm" "debian bookworm-updates" "debian-security bookworm-security")

# private_apt_sources APT_DIR TYPE LISTS [ARCH]
#   Writes APT_DIR/sources.list with one TYPE ("deb" or "deb-src") line per
#   suite of the archive, for ARCH when given, and makes the folders apt
#   needs under APT_DIR. When the list changes (another mirror), the lists
#   matching APT_DIR/lists/LISTS go, so the next update fetches those of the
#   new archive.
private_apt_sources() {
  local apt_dir=$1 type=$2 lists=$3 arch=${4:-} s list=""
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  for s in "${SUITES[@]}"; do
    set -- $s
    list+="$type [${arch:+arch=$arch }signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror/$1 $2 main"$'\n'
  done
  if [ "$(cat "$apt_dir/sources.list" 2>/dev/null)" != "${list%$'\n'}" ]; then
    printf '%s' "$list" >"$apt_dir/sources.list"
    rm -f "$apt_dir"/lists/$lists
  fi
}

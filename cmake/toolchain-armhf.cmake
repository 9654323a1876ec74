# Cross-build for 32-bit ARM (armhf) with Debian's cross toolchain
# (crossbuild-essential-armhf) and the armhf -dev packages installed through
# multiarch (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf).
#
# Some -dev packages cannot be installed for two architectures at once
# (libzbar-dev, libmhash-dev); scripts/cross_build_armhf.sh extracts their
# armhf .debs into a private folder, KIVO_ARMHF_SYSROOT, searched here before
# the system folders. Built programs run on the workstation through qemu-arm.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DKIVO_ARMHF_SYSROOT=$PWD/build-armhf/sysroot

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KIVO_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KIVO_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIVO_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KIVO_ARMHF_TRIPLET})
# GCC notes that passing some records by value changed ABI in GCC 7.1; every
# object here is built by the same compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The extracted packages. The value must reach try_compile projects too.
if(NOT KIVO_ARMHF_SYSROOT AND DEFINED ENV{KIVO_ARMHF_SYSROOT})
  set(KIVO_ARMHF_SYSROOT $ENV{KIVO_ARMHF_SYSROOT})
endif()
if(NOT KIVO_ARMHF_SYSROOT)
  set(KIVO_ARMHF_SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
endif()
set(KIVO_ARMHF_SYSROOT ${KIVO_ARMHF_SYSROOT} CACHE PATH "armhf packages extracted beside the multiarch ones")
set(ENV{KIVO_ARMHF_SYSROOT} ${KIVO_ARMHF_SYSROOT})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_ARMHF_SYSROOT)

# Headers and libraries: the extracted folder first, then the multiarch ones
# of the system. Programs (compilers, qemu, test tools) are the host's.
set(CMAKE_FIND_ROOT_PATH ${KIVO_ARMHF_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only armhf .pc files: the multiarch folder and the
# extracted one (whose prefix the script points at the extracted tree).
set(ENV{PKG_CONFIG_LIBDIR}
  "${KIVO_ARMHF_SYSROOT}/usr/lib/${KIVO_ARMHF_TRIPLET}/pkgconfig:/usr/lib/${KIVO_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Shared libraries of the extracted packages depend on runtime libraries that
# live in the multiarch folder: let the linker follow them there.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${KIVO_ARMHF_SYSROOT}/usr/lib/${KIVO_ARMHF_TRIPLET}:/usr/lib/${KIVO_ARMHF_TRIPLET}:/lib/${KIVO_ARMHF_TRIPLET}")

# Test discovery at build time and ctest run the binaries through qemu-arm.
# The armhf dynamic loader and libraries come from multiarch
# (/lib/ld-linux-armhf.so.3), so qemu needs no -L.
find_program(KIVO_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(KIVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVO_QEMU_ARM})
endif()

# FFmpeg, libcurl and zbar: by default the lean builds of scripts/build_deps.sh
# (only what the programs use, cached outside the tree), so what is tested is
# what the camera ships; -DKIVO_DEPS=system takes Debian's -dev packages.
# Every other dependency is a Debian package (scripts/install_deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Forgets what pkg_check_modules found for the three libraries, so a switch
# between lean and system (or a new lean build) is looked up again.
function(kivo_deps_forget)
  get_cmake_property(vars CACHE_VARIABLES)
  foreach(v ${vars})
    if(v MATCHES "^(__pkg_config_checked_|pkgcfg_lib_)(FFMPEG|CURL|ZBAR)")
      unset(${v} CACHE)
    endif()
  endforeach()
endfunction()

set(KIVO_DEPS "lean" CACHE STRING "FFmpeg, libcurl and zbar: lean (scripts/build_deps.sh) or system (Debian -dev packages)")
set_property(CACHE KIVO_DEPS PROPERTY STRINGS lean system)
if(KIVO_DEPS STREQUAL "lean")
  if(CMAKE_CROSSCOMPILING)
    set(kivo_deps_target armhf)
  else()
    set(kivo_deps_target host)
  endif()
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/build_deps.sh --pkg-config-path ${kivo_deps_target}
    OUTPUT_VARIABLE kivo_deps_pc ERROR_VARIABLE kivo_deps_err RESULT_VARIABLE kivo_deps_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kivo_deps_rc EQUAL 0)
    message(FATAL_ERROR "${kivo_deps_err}The lean libraries are built by scripts/build_deps.sh ${kivo_deps_target} "
                        "(scripts/build.sh runs it); -DKIVO_DEPS=system builds against Debian's -dev packages.")
  endif()
  # The lean .pc files come first; a new build of them (another key) is
  # looked up again.
  set(ENV{PKG_CONFIG_PATH} "${kivo_deps_pc}")
  if(NOT "${kivo_deps_pc}" STREQUAL "${KIVO_DEPS_PC_SEEN}")
    kivo_deps_forget()
    set(KIVO_DEPS_PC_SEEN "${kivo_deps_pc}" CACHE INTERNAL "")
  endif()
  # Programs and tests load the lean libraries from the cache through
  # RUNPATH, not Debian's copies (the ffmpeg, ffprobe and zbarimg test tools
  # still bring those into their own processes).
  add_link_options(-Wl,--enable-new-dtags)
  message(STATUS "FFmpeg, libcurl, zbar: lean builds (${kivo_deps_pc})")
elseif(KIVO_DEPS STREQUAL "system")
  if(NOT "system" STREQUAL "${KIVO_DEPS_PC_SEEN}")
    kivo_deps_forget()
    set(KIVO_DEPS_PC_SEEN "system" CACHE INTERNAL "")
  endif()
  message(STATUS "FFmpeg, libcurl, zbar: Debian's -dev packages")
else()
  message(FATAL_ERROR "KIVO_DEPS must be lean or system, not '${KIVO_DEPS}'")
endif()

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(GTEST REQUIRED IMPORTED_TARGET gtest gmock)

# libev, mhash and libb64 ship no pkg-config file
function(kivo_find_plain_lib target header lib)
  find_path(${target}_INC ${header} REQUIRED)
  find_library(${target}_LIB ${lib} REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${${target}_INC}
    INTERFACE_LINK_LIBRARIES ${${target}_LIB})
endfunction()
kivo_find_plain_lib(kivo_dep_ev ev.h ev)
kivo_find_plain_lib(kivo_dep_mhash mhash.h mhash)
kivo_find_plain_lib(kivo_dep_b64 b64/encode.h b64)

# kivo_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [PEERS ...] [SD0]): one
# GoogleTest binary registered with CTest. SD0: the tests run in a private
# mount namespace with their own /tmp/SD0 (needs root; the tests skip
# otherwise). PEERS: targets the tests start when they were built (the tests
# skip without them), built before the tests where this build has them.
function(kivo_add_gtest name)
  cmake_parse_arguments(T "SD0" "" "SOURCES;LIBS;LABELS;PEERS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_SD0)
    set(main_lib kivo_test_main_sd0)
  else()
    set(main_lib gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} kivo_test_support ${main_lib} PkgConfig::GTEST Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KIVO_BUILD_DIR="${CMAKE_BINARY_DIR}" KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${T_LABELS}")
  foreach(peer ${T_PEERS})
    if(TARGET ${peer})
      add_dependencies(${name} ${peer})
    endif()
  endforeach()
endfunction()

# Every dependency is a Debian package; scripts/install_deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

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

# kivo_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [SD0]): one GoogleTest
# binary registered with CTest. SD0: the tests run in a private mount
# namespace with their own /tmp/SD0 (needs root; the tests skip otherwise).
function(kivo_add_gtest name)
  cmake_parse_arguments(T "SD0" "" "SOURCES;LIBS;LABELS" ${ARGN})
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
endfunction()

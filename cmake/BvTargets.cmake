# Project-wide target helpers: every package uses these so warnings,
# sanitizers, tests and fuzzers are configured in one place.

set(BV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false maybe-uninitialized warnings on optional and
  # variant members, at -O2 and under the sanitizers alike; and, in the
  # optimised builds, false restrict warnings on a literal put before a
  # std::string.
  list(APPEND BV_WARNINGS -Wno-maybe-uninitialized $<$<CONFIG:Release,RelWithDebInfo>:-Wno-restrict>)
endif()

if(BV_SANITIZE OR BV_TSAN)
  # Every test links the whole stack statically, with full debug
  # information: uncompressed that is half a gigabyte per test program and
  # tens of gigabytes per build. The sanitizers' symbolisers read zlib.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(BV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(BV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Asio frees an executor that any_io_executor copies share (a strand, for
  # one) after a release decrement and a standalone acquire fence, which
  # GCC 12's ThreadSanitizer does not model: every such free is reported as
  # a race with the last use on another thread. Without std::atomic, Asio
  # counts with an acquire-release read-modify-write, which it does see. The
  # only other change is to its fenced blocks, a fence in either form, which
  # ThreadSanitizer ignores alike; the std::atomic fences would also draw
  # GCC's -Wtsan warning.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

if(BV_FUZZ)
  # Debian's libFuzzer runtime is built against libstdc++, while our code
  # needs libc++ for std::expected under clang.
  # Every sanitizer report ends the run, so that a fuzzer finding undefined
  # behaviour fails like one finding a crash.
  add_compile_options(-stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-stdlib=libc++ -fsanitize=address,undefined)
endif()

# bv_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): DEPS are
# what the public headers need, PRIVATE_DEPS what only the sources use.
function(bv_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# bv_add_test(<name> SOURCES ... [DEPS ...]): one GoogleTest binary, each
# test case registered with CTest.
function(bv_add_test name)
  if(BV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE BV_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             BV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 300)
endfunction()

# bv_add_executable(<name> SOURCES ... [DEPS ...]): a helper program
# (test peers, tools). Built in every configuration but fuzzing.
function(bv_add_executable name)
  if(BV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# bv_add_fuzzer(<name> SOURCE <file> [DEPS ...] [CORPUS <dir>])
function(bv_add_fuzzer name)
  if(NOT BV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCE})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer
                      -Wl,/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.so)
  set_property(GLOBAL APPEND PROPERTY BV_FUZZERS "${name}|${A_CORPUS}")
endfunction()

# bv_add_benchmark(<name> SOURCES ... [DEPS ...])
function(bv_add_benchmark name)
  if(NOT BV_BENCH OR BV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# bv_package_extras(<pkg> <library> [DEPS ...]): the conventional extras of a
# package, found by file name so packages rarely edit their CMake files:
#   tests/*_test.cpp  one GoogleTest binary each   (bv_<pkg>_<stem>)
#   tools/*.cpp       helper programs, e.g. peers   (bv_<pkg>_<stem>)
#   fuzz/*.cpp        libFuzzer targets             (fuzz_<pkg>_<stem>),
#                     seeds in fuzz/corpus/<stem>/
#   bench/*.cpp       benchmarks                    (bench_<pkg>_<stem>)
function(bv_package_extras pkg lib)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
  if(BV_TEST_PACKAGES AND NOT pkg IN_LIST BV_TEST_PACKAGES)
    # The support library stays: tests of other packages link it.
    set(tests)
  endif()
  set(support_lib)
  if(support AND NOT BV_FUZZ)
    # Built once and linked into every test binary of the package.
    set(support_lib bv_${pkg}_test_support)
    add_library(${support_lib} STATIC ${support})
    target_compile_options(${support_lib} PRIVATE ${BV_WARNINGS})
    target_include_directories(${support_lib} PUBLIC ${dir}/tests)
    target_compile_definitions(${support_lib} PUBLIC BV_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                                     BV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${support_lib} PUBLIC ${lib} ${A_DEPS} GTest::gtest GTest::gmock)
  endif()
  foreach(f ${tests})
    get_filename_component(stem ${f} NAME_WE)
    bv_add_test(bv_${pkg}_${stem} SOURCES ${f} DEPS ${lib} ${support_lib} ${A_DEPS})
    if(TARGET bv_${pkg}_${stem})
      target_include_directories(bv_${pkg}_${stem} PRIVATE ${dir}/tests)
    endif()
  endforeach()
  file(GLOB tools CONFIGURE_DEPENDS ${dir}/tools/*.cpp)
  foreach(f ${tools})
    get_filename_component(stem ${f} NAME_WE)
    bv_add_executable(bv_${pkg}_${stem} SOURCES ${f} DEPS ${lib} ${A_DEPS})
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    bv_add_fuzzer(fuzz_${pkg}_${stem} SOURCE ${f} DEPS ${lib} ${A_DEPS}
                  CORPUS ${dir}/fuzz/corpus/${stem})
  endforeach()
  file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
  foreach(f ${benches})
    get_filename_component(stem ${f} NAME_WE)
    bv_add_benchmark(bench_${pkg}_${stem} SOURCES ${f} DEPS ${lib} ${A_DEPS})
  endforeach()
endfunction()

# bv_package(<pkg> [PUBLIC ...] [PRIVATE ...] [EXTRAS ...]): the static
# library bv_<pkg> from src/**/*.cpp (an interface library while the package
# has no sources yet), with public headers in include/, and the conventional
# extras. Each part links what its own files include: PUBLIC what the public
# headers include, PRIVATE what only the sources include, EXTRAS what the
# tests, their support, tools, fuzzers and benchmarks include that PUBLIC
# does not name. DEPS is an older spelling of PUBLIC.
function(bv_package pkg)
  cmake_parse_arguments(A "" "" "DEPS;PUBLIC;PRIVATE;EXTRAS" ${ARGN})
  list(APPEND A_PUBLIC ${A_DEPS})
  file(GLOB_RECURSE src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(src)
    bv_add_library(bv_${pkg} SOURCES ${src} DEPS ${A_PUBLIC} PRIVATE_DEPS ${A_PRIVATE})
  else()
    add_library(bv_${pkg} INTERFACE)
    target_include_directories(bv_${pkg} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(bv_${pkg} INTERFACE ${A_PUBLIC})
  endif()
  bv_package_extras(${pkg} bv_${pkg} DEPS ${A_EXTRAS})
endfunction()

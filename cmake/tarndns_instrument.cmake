# Instrumented builds, each in a build directory of its own; the default
# build uses none of them.
#
# TARNDNS_FUZZ (clang-16 only): every library is compiled for coverage with
# AddressSanitizer and UndefinedBehaviorSanitizer, and each crates/*/fuzz/
# and apps/*/fuzz/ folder's *_fuzz.cpp becomes one libFuzzer program
# `<name>_fuzz`. The tests and benchmarks are left out of such a build.
#
# TARNDNS_SANITIZE (g++ or clang): the libraries and the unit tests are
# compiled with AddressSanitizer and UndefinedBehaviorSanitizer; any report
# ends the process, so the test that met it fails.
#
# TARNDNS_TSAN (g++): everything is compiled with ThreadSanitizer, the daemon
# too, so the end-to-end suites that drive it from many clients run it
# instrumented. Asio is header-only and so instrumented with our code; the
# TLS, HTTP/2, QUIC and DNSSEC libraries are not (scripts/tsan.supp).

option(TARNDNS_FUZZ "Build the libFuzzer targets (clang-16, ASan + UBSan)" OFF)
option(TARNDNS_SANITIZE "Build everything with ASan + UBSan" OFF)
option(TARNDNS_TSAN "Build everything with ThreadSanitizer" OFF)

if(TARNDNS_FUZZ AND TARNDNS_SANITIZE)
  message(FATAL_ERROR "TARNDNS_FUZZ already sanitizes; choose one of TARNDNS_FUZZ and TARNDNS_SANITIZE")
endif()
if(TARNDNS_TSAN AND (TARNDNS_FUZZ OR TARNDNS_SANITIZE))
  message(FATAL_ERROR "ThreadSanitizer cannot share a process with ASan; TARNDNS_TSAN stands alone")
endif()

# The vptr check probes memory through a pipe of its own, so in a process
# that has run out of descriptors (which the server's tests bring about on
# purpose) it reports every virtual call as a bad object; it stays off.
set(tarndns_sanitizers "-fsanitize=address,undefined" "-fno-sanitize=vptr" "-fno-sanitize-recover=undefined"
    "-fno-omit-frame-pointer")

if(TARNDNS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "TARNDNS_FUZZ needs clang 16 or later (configure with -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  # libstdc++ 12 keeps std::expected behind the C++20 concepts level that
  # clang 16 reports one step lower; Asio does not detect coroutines under
  # clang by itself.
  add_compile_definitions(__cpp_concepts=202002L ASIO_HAS_CO_AWAIT=1)
  add_compile_options(-fsanitize=fuzzer-no-link ${tarndns_sanitizers} -Wno-unused-command-line-argument
                      -Wno-builtin-macro-redefined -Wno-macro-redefined -Wno-unknown-warning-option)
  add_link_options(${tarndns_sanitizers})
  set(TARNDNS_TESTS OFF CACHE BOOL "Build the test suites" FORCE)
  set(TARNDNS_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
endif()

if(TARNDNS_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_definitions(__cpp_concepts=202002L ASIO_HAS_CO_AWAIT=1)
  endif()
  add_compile_options(${tarndns_sanitizers})
  add_link_options(${tarndns_sanitizers})
  set(TARNDNS_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
endif()

if(TARNDNS_TSAN)
  set(tarndns_tsan "-fsanitize=thread" "-fno-omit-frame-pointer")
  # Asio fences its handler calls with std::atomic_thread_fence, which TSan
  # does not model (g++ refuses it under -Werror). The hand-offs it guards
  # already go through the scheduler's and the reactor's mutexes, which TSan
  # sees, so the build drops the fences rather than the warning.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  # -O1 and line tables only: a third less compile time than -O2 -g, and
  # reports still name every file and line.
  add_compile_options(${tarndns_tsan} -O1 -g1)
  add_link_options(${tarndns_tsan})
  set(TARNDNS_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
endif()

# One libFuzzer program per fuzz/*_fuzz.cpp under `dir`; it sees the
# folder's own sources (src/) besides the public headers, like the unit tests.
# A program that drives another crate's inner road names that crate's header
# by its path under crates/ ("tarndns-server/src/serve.hpp").
function(tarndns_fuzz_targets dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${dir}/src ${dir}/fuzz ${CMAKE_SOURCE_DIR}/crates)
    target_link_libraries(${name} PRIVATE tarndns_daemon)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()

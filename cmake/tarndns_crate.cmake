# tarndns_crate(<short> DEPS <targets...>)
# One library target `tarndns_<short>` from src/**/*.cpp with the public
# headers in include/, and one GoogleTest executable from tests/*_test.cpp
# that links the shared test scaffolding `tarndns_testing`.
function(tarndns_crate short)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(target tarndns_${short})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # Header-only until its first source file lands.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(TARNDNS_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                 ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} tarndns_testing
                            GTest::gtest GTest::gmock GTest::gtest_main)
      # Instrumented builds run the CPU-bound tests (signing and validating
      # hostile zones) twenty times slower or more: they get more time.
      set(test_timeout 300)
      if(TARNDNS_TSAN OR TARNDNS_SANITIZE)
        set(test_timeout 1200)
      endif()
      gtest_discover_tests(${target}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "TOML_TEST_DIR=${TARNDNS_TOML_TEST_DIR}" TIMEOUT ${test_timeout})
    endif()
  endif()
endfunction()

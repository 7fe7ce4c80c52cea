# qiro_test_code(target): test programs and their harness are compiled with -Og, whatever the
# build type: their run time is the code under test, which keeps the build type's optimisation,
# and -Og compiles them in about 60% of the time -O2 takes while keeping them debuggable.
function(qiro_test_code target)
  if(NOT QIRO_FUZZ)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# qiro_library(name DEPS ...): a static library of every .cpp in the current directory except
# *_test.cpp, plus (when tests are on) one test binary of every *_test.cpp, discovered by CTest.
function(qiro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A directory whose code is still headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(QIRO_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      QIRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QIRO_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors")
    qiro_test_code(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

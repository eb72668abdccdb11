# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   ar_library(<name> [SHARED|INTERFACE] [SOURCES f...] [DEPS t...] [PRIVATE_DEPS t...])
#       A library of the current folder. Sources default to src/*.c* (recursive),
#       public headers are include/. Static and position-independent unless SHARED.
#   ar_program(<name> [SOURCES f...] [DEPS t...])
#   ar_test(<name> [SOURCES f...] [DEPS t...] [LABELS l...])
#       A GoogleTest executable; sources default to test/*.cpp. Each TEST is a CTest case.
#   ar_bench(<name> SOURCES f... [DEPS t...])    Google Benchmark program (never run by CI).
#   ar_fuzz(<name> SOURCES f... [DEPS t...])     libFuzzer harness, built only with FUZZ=ON.

set(AR_WARNINGS -Wall -Wextra)
if(WERROR)
  list(APPEND AR_WARNINGS -Werror)
endif()
# Bit-exact kernels and their tests rely on no FMA contraction and no fast-math.
set(AR_COMMON_FLAGS -ffp-contract=off)

if(SANITIZE AND SANITIZE_THREAD)
  message(FATAL_ERROR "SANITIZE and SANITIZE_THREAD are exclusive")
endif()
if(SANITIZE)
  # gcc leaves float-cast-overflow (a double out of an integer's range converted
  # to it) and bounds-strict (arrays at the end of records) out of "undefined";
  # clang's "undefined" has the first and lacks the second. float-divide-by-zero
  # stays off: with IEEE floating point the quotient is defined (an infinity or
  # NaN), which the code's finiteness checks then catch.
  set(_ar_ubsan undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(_ar_ubsan undefined,float-cast-overflow,bounds-strict)
  endif()
  add_compile_options(-fsanitize=address,${_ar_ubsan} -fno-omit-frame-pointer -fno-sanitize-recover=${_ar_ubsan})
  add_link_options(-fsanitize=address,${_ar_ubsan})
endif()
if(SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(ar_subdirectories)
  foreach(_d IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()

function(_ar_flags target)
  target_compile_options(${target} PRIVATE ${AR_WARNINGS} ${AR_COMMON_FLAGS})
endfunction()

function(_ar_default_sources out)
  file(GLOB_RECURSE _s CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  set(${out} ${_s} PARENT_SCOPE)
endfunction()

function(ar_library name)
  cmake_parse_arguments(A "SHARED;INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
      target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  if(NOT A_SOURCES)
    _ar_default_sources(A_SOURCES)
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _ar_flags(${name})
endfunction()

function(ar_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    _ar_default_sources(A_SOURCES)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _ar_flags(${name})
endfunction()

# Test programs that run threads: scripts/tsan.sh builds them (target
# threaded_tests) and runs them (ctest label "threaded") under ThreadSanitizer.
if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
endif()
set(AR_THREADED_TESTS ARCommon_test platform_rtos_test platform_dsp_sdk_pool_test
    ARVIO_test ARPointCloud_test ARTrackerInterface_test ARTrackerEntry_test ARRelocator_test ARNewRelocator_test
    ARSLAM_threaded_test ARSceneGen_test)
# Test programs run once more under AddressSanitizer and UndefinedBehaviorSanitizer
# (label "memcheck", target memcheck_tests, scripts/asan.sh): the tracker, its
# entry points and the file formats, where a bad buffer or size hurts most.
if(NOT TARGET memcheck_tests)
  add_custom_target(memcheck_tests)
endif()
set(AR_MEMCHECKED_TESTS ARVIO_test ARTrackerInterface_test ARTrackerEntry_test ARTrackerLib_test
    ARFmapUtil_test ARVisualization_test ARRelocator_test ARNewRelocator_test ARSLAM_test)

# COST: a start order for parallel ctest runs (larger first), for programs
# whose tests run long in the sanitizer stages; a build's measured times take
# over once it has run them.
function(ar_test name)
  cmake_parse_arguments(A "" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  # A program joins the sanitizer runs through the lists above or its own LABELS.
  if(name IN_LIST AR_THREADED_TESTS AND NOT "threaded" IN_LIST A_LABELS)
    list(APPEND A_LABELS threaded)
  endif()
  if("threaded" IN_LIST A_LABELS)
    set(_threaded ON)
  endif()
  if(name IN_LIST AR_MEMCHECKED_TESTS AND NOT "memcheck" IN_LIST A_LABELS)
    list(APPEND A_LABELS memcheck)
  endif()
  if("memcheck" IN_LIST A_LABELS)
    set(_memchecked ON)
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  _ar_flags(${name})
  # One label word (ctest -L matches a regular expression): a list would not
  # survive gtest_discover_tests as one property value.
  string(JOIN "," _labels ${A_LABELS})
  set(_properties LABELS "${_labels}")
  if(A_COST)
    list(APPEND _properties COST ${A_COST})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${_properties})
  if(_threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  if(_memchecked)
    add_dependencies(memcheck_tests ${name})
  endif()
endfunction()

# The custom command of generated test data: OUTPUTS (files, and DIRS besides
# them) in OUT_DIR made by COMMAND (which needs the programs in DEPENDS); the
# caller's target depends on OUTPUTS. The data do not depend on how
# the tools were built, and the instrumented tools of a sanitizer build take
# minutes: with AR_TEST_VECTORS_FROM naming another build's test_vectors/ that
# holds them, they are copied from there instead.
function(ar_test_vectors)
  cmake_parse_arguments(A "" "OUT_DIR;COMMENT" "OUTPUTS;DIRS;COMMAND;DEPENDS" ${ARGN})
  set(_from "${AR_TEST_VECTORS_FROM}")
  set(_copy ON)
  if(NOT _from)
    set(_copy OFF)
  endif()
  set(_sources)
  foreach(_o IN LISTS A_OUTPUTS)
    get_filename_component(_n ${_o} NAME)
    if(_copy AND NOT EXISTS ${_from}/${_n})
      set(_copy OFF)
    endif()
    list(APPEND _sources ${_from}/${_n})
  endforeach()
  foreach(_d IN LISTS A_DIRS)
    if(_copy AND NOT IS_DIRECTORY ${_from}/${_d})
      set(_copy OFF)
    endif()
  endforeach()
  if(_copy)
    set(_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${A_OUT_DIR}
                  COMMAND ${CMAKE_COMMAND} -E copy ${_sources} ${A_OUT_DIR})
    foreach(_d IN LISTS A_DIRS)
      list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_directory ${_from}/${_d} ${A_OUT_DIR}/${_d})
    endforeach()
    add_custom_command(OUTPUT ${A_OUTPUTS} ${_commands} DEPENDS ${_sources}
                       COMMENT "${A_COMMENT} (copied from ${_from})" VERBATIM)
  else()
    add_custom_command(OUTPUT ${A_OUTPUTS} COMMAND ${CMAKE_COMMAND} -E make_directory ${A_OUT_DIR}
                       COMMAND ${A_COMMAND} DEPENDS ${A_DEPENDS} COMMENT "${A_COMMENT}" VERBATIM)
  endif()
endfunction()

function(ar_bench name)
  if(NOT BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main)
  _ar_flags(${name})
endfunction()

if(FUZZ)
  # Coverage for everything the harnesses reach; the harness itself links the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(ar_fuzz name)
  if(NOT FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # The harnesses' shared helpers (input reader, corpus seeds).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/include)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  _ar_flags(${name})
  add_dependencies(fuzzers ${name})
endfunction()

# libFuzzer harnesses for the parsers of outside input (docs/reliability.md).
# Configure with clang and -DZELBRA_FUZZ=ON -DZELBRA_BUILD_APP=OFF -DZELBRA_BUILD_TESTS=OFF
# -DZELBRA_LIVEKIT=OFF (scripts/fuzz.sh does), then build the fuzz_* targets alone: the
# core libraries get coverage counters and ASan+UBSan, the harnesses the fuzzer's main.
option(ZELBRA_FUZZ "Build the libFuzzer harnesses (clang only)" OFF)
if(ZELBRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELBRA_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT ZELBRA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELBRA_FUZZ brings its own sanitizers; leave ZELBRA_SANITIZE empty")
  endif()
  # Every target defined after this point (the core libraries) is instrumented.
  # UBSan stops at the first finding, so the fuzzer records it as a crash; asserts stay on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -UNDEBUG)
  add_link_options(-fsanitize=address,undefined)

  file(GLOB ZELBRA_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
  set(ZELBRA_FUZZ_TARGETS "")
  foreach(harness IN LISTS ZELBRA_FUZZ_HARNESSES)
    get_filename_component(target ${harness} NAME_WE)
    add_executable(${target} ${harness})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined
      -Wall -Wextra -Werror -Wno-missing-field-initializers)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    # zelbra_core is defined further down; the name is resolved when CMake generates.
    target_link_libraries(${target} PRIVATE zelbra_core)
    list(APPEND ZELBRA_FUZZ_TARGETS ${target})
  endforeach()
  add_custom_target(fuzzers DEPENDS ${ZELBRA_FUZZ_TARGETS})
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${ZELBRA_FUZZ_TARGETS}")
endif()

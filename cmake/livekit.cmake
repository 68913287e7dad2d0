# The LiveKit FFI: the library and the descriptors that scripts/fetch-livekit.sh took
# from one pinned wheel, C++ message classes generated from those descriptors at build
# time, and the loader over the library. Included only with ZELBRA_LIVEKIT.
set(ZELBRA_LIVEKIT_DIR ${CMAKE_SOURCE_DIR}/.cache/livekit CACHE PATH
    "Folder with liblivekit_ffi.so, ffi-descriptors.pb and ffi-protos.txt (scripts/fetch-livekit.sh)")
set(LIVEKIT_FFI_LIBRARY ${ZELBRA_LIVEKIT_DIR}/liblivekit_ffi.so)
set(LIVEKIT_DESCRIPTORS ${ZELBRA_LIVEKIT_DIR}/ffi-descriptors.pb)
set(LIVEKIT_PROTO_LIST ${ZELBRA_LIVEKIT_DIR}/ffi-protos.txt)
foreach(file IN ITEMS ${LIVEKIT_FFI_LIBRARY} ${LIVEKIT_DESCRIPTORS} ${LIVEKIT_PROTO_LIST})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "ZELBRA_LIVEKIT: ${file} is missing; run scripts/fetch-livekit.sh")
  endif()
endforeach()

find_package(Protobuf REQUIRED)
if(NOT TARGET protobuf::protoc)
  message(FATAL_ERROR "ZELBRA_LIVEKIT: protoc not found (Debian package protobuf-compiler)")
endif()

# The .proto names inside the descriptor set, dependencies first; a new set reconfigures.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LIVEKIT_PROTO_LIST})
file(STRINGS ${LIVEKIT_PROTO_LIST} LIVEKIT_PROTOS)
set(LIVEKIT_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/livekit_proto)
set(LIVEKIT_PROTO_SOURCES "")
set(LIVEKIT_PROTO_HEADERS "")
foreach(proto IN LISTS LIVEKIT_PROTOS)
  if(NOT proto MATCHES "^[A-Za-z0-9_]+\\.proto$")
    message(FATAL_ERROR "ZELBRA_LIVEKIT: unexpected .proto name '${proto}' in ${LIVEKIT_PROTO_LIST}")
  endif()
  string(REGEX REPLACE "\\.proto$" "" stem ${proto})
  list(APPEND LIVEKIT_PROTO_SOURCES ${LIVEKIT_PROTO_OUT}/${stem}.pb.cc)
  list(APPEND LIVEKIT_PROTO_HEADERS ${LIVEKIT_PROTO_OUT}/${stem}.pb.h)
endforeach()
add_custom_command(
  OUTPUT ${LIVEKIT_PROTO_SOURCES} ${LIVEKIT_PROTO_HEADERS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LIVEKIT_PROTO_OUT}
  COMMAND protobuf::protoc --descriptor_set_in=${LIVEKIT_DESCRIPTORS} --cpp_out=${LIVEKIT_PROTO_OUT} ${LIVEKIT_PROTOS}
  DEPENDS ${LIVEKIT_DESCRIPTORS} ${LIVEKIT_PROTO_LIST}
  COMMENT "Generating the LiveKit FFI message classes"
  VERBATIM)
# Generated code: not ours, so none of our warning flags; its headers count as system
# headers for the code that includes them.
add_library(zelbra_livekit_proto STATIC ${LIVEKIT_PROTO_SOURCES})
target_compile_options(zelbra_livekit_proto PRIVATE -w)
target_include_directories(zelbra_livekit_proto SYSTEM PUBLIC ${LIVEKIT_PROTO_OUT})
target_link_libraries(zelbra_livekit_proto PUBLIC protobuf::libprotobuf)

# The library is loaded with dlopen, so nothing links against it: check its exports here.
set(LIVEKIT_SYMBOLS_STAMP ${CMAKE_BINARY_DIR}/generated/livekit_ffi_symbols.ok)
add_custom_command(
  OUTPUT ${LIVEKIT_SYMBOLS_STAMP}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=${LIVEKIT_FFI_LIBRARY} -DSTAMP=${LIVEKIT_SYMBOLS_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_ffi_symbols.cmake
  DEPENDS ${LIVEKIT_FFI_LIBRARY} ${CMAKE_SOURCE_DIR}/cmake/check_ffi_symbols.cmake
  COMMENT "Checking the LiveKit FFI library's exports"
  VERBATIM)
add_custom_target(zelbra_livekit_ffi_symbols DEPENDS ${LIVEKIT_SYMBOLS_STAMP})
# The loader: src/livekit/ffi/ (not in the core's glob, which takes src/livekit/*.cpp only).
file(GLOB ZELBRA_LIVEKIT_FFI_SOURCES CONFIGURE_DEPENDS src/livekit/ffi/*.cpp)
add_library(zelbra_livekit_ffi STATIC ${ZELBRA_LIVEKIT_FFI_SOURCES})
target_compile_options(zelbra_livekit_ffi PRIVATE ${ZELBRA_WARNINGS})
target_link_libraries(zelbra_livekit_ffi PUBLIC zelbra_livekit_proto zelbra_core ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(zelbra_livekit_ffi zelbra_livekit_ffi_symbols)

if(ZELBRA_BUILD_TESTS)
  file(GLOB ZELBRA_LIVEKIT_TESTS CONFIGURE_DEPENDS tests/livekit/*.cpp)
  add_executable(zelbra_livekit_tests ${ZELBRA_LIVEKIT_TESTS})
  target_include_directories(zelbra_livekit_tests PRIVATE tests)
  target_compile_options(zelbra_livekit_tests PRIVATE ${ZELBRA_WARNINGS})
  # A stand-in library for what the real one does only now and then.
  add_library(zelbra_fake_livekit_ffi MODULE tests/livekit/fake/late_callback_ffi.cpp)
  target_link_libraries(zelbra_fake_livekit_ffi PRIVATE Threads::Threads)
  add_dependencies(zelbra_livekit_tests zelbra_fake_livekit_ffi)
  target_compile_definitions(zelbra_livekit_tests PRIVATE ZELBRA_LIVEKIT_FFI_LIBRARY="${LIVEKIT_FFI_LIBRARY}"
                             ZELBRA_FAKE_LIVEKIT_FFI_LIBRARY="$<TARGET_FILE:zelbra_fake_livekit_ffi>")
  target_link_libraries(zelbra_livekit_tests PRIVATE zelbra_livekit_ffi GTest::gtest GTest::gtest_main)
  add_test(NAME livekit_ffi COMMAND $<TARGET_FILE:zelbra_livekit_tests>)
  set_tests_properties(livekit_ffi PROPERTIES TIMEOUT 180)
endif()

# cmake -DNM=... -DLIBRARY=... -DSTAMP=... -P check_ffi_symbols.cmake
# Fails unless the FFI library exports every function the loader looks up.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()
foreach(name IN ITEMS livekit_ffi_initialize livekit_ffi_request livekit_ffi_drop_handle livekit_ffi_dispose)
  if(NOT symbols MATCHES " T ${name}\n")
    message(FATAL_ERROR "${LIBRARY} does not export ${name}")
  endif()
endforeach()
file(WRITE ${STAMP} "")

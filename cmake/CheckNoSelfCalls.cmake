# The library calls its own operations directly, never through its exports:
# a call of a QV_ function from inside shows as a call through the PLT.
execute_process(COMMAND "${OBJDUMP}" -d "${LIBRARY}"
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "<QV_[A-Za-z0-9_]*@plt>" calls "${out}")
if(calls)
  list(REMOVE_DUPLICATES calls)
  message(FATAL_ERROR "the library calls its own exports: ${calls}")
endif()
string(REGEX MATCHALL "@plt>" any "${out}")
if(NOT any)
  message(FATAL_ERROR "no PLT call at all in ${LIBRARY}: the check reads the wrong disassembly")
endif()
message(STATUS "no call of an export from inside the library")

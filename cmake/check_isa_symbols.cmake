# Fails the build when the AVX2 object of the state-vector kernels defines a
# global symbol outside its own namespace: the linker keeps one copy of an
# inline function or template instance among all objects that emit it, and an
# AVX2 copy picked for baseline callers would fault on a CPU without AVX2.
#   cmake -DNM=<nm> -DOBJECTS=<objects of _core, separated by |> -P check_isa_symbols.cmake
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
foreach(obj IN LISTS OBJECTS)
  if(NOT obj MATCHES "statevec_avx2")
    continue()
  endif()
  execute_process(COMMAND "${NM}" -C --defined-only --extern-only "${obj}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${obj}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line IN LISTS lines)
    # Code only (T, W, i): data such as the exception-personality reference is shared harmlessly.
    if(line MATCHES "^[0-9a-f]* [TWi] " AND NOT line MATCHES "tv::sv::avx2::"
       AND NOT line MATCHES "tv::sv::avx2_kernels\\(\\)")
      message(FATAL_ERROR "${obj}: AVX2 code under a shared name: ${line}")
    endif()
  endforeach()
  set(checked TRUE)
endforeach()
if(NOT checked)
  message(FATAL_ERROR "the AVX2 object of the state-vector kernels was not found in: ${OBJECTS}")
endif()

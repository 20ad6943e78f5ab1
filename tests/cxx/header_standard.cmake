# Compiles a file that includes plim.hpp under C++17 and expects exactly one
# error, the header's own, saying what it needs: not the hundreds that
# std::span and concepts would bring.
# Usage: cmake -DCOMPILER=c++ -DINCLUDE=dir -DWORK=dir -P header_standard.cmake
file(WRITE ${WORK}/cxx17_consumer.cpp "#include <plim.hpp>\nint main() { return 0; }\n")
execute_process(
  COMMAND ${COMPILER} -std=c++17 -fsyntax-only -I${INCLUDE} ${WORK}/cxx17_consumer.cpp
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "error:" errors "${out}${err}")
list(LENGTH errors count)
if(status EQUAL 0 OR NOT count EQUAL 1 OR NOT "${err}" MATCHES "plim.hpp needs C\\+\\+20")
  message(FATAL_ERROR "under C++17: status ${status}, ${count} errors:\n${out}${err}")
endif()

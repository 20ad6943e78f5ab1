# Makes the one object of libplimcxx.a export what libplimcxx.so.2 exports:
# the names of namespace plim that the interface declares, and nothing
# else.  Every strong global symbol that is hidden (the engines' and the
# C++ layer's internals) and every one of the C names of EXPORTS (the
# version script of libplim) becomes local, so that a program linking the
# archive neither offers its crc32 to a shared library that calls its own,
# nor clashes with libplim.a over the engines they both hold.
#
# Weak and unique symbols (inline functions, templates, inline variables)
# stay as they are: they live in section groups that the final link may
# fold with another object's, which a local symbol cannot follow.
#
# Usage: cmake -DREADELF=readelf -DOBJCOPY=objcopy -DOBJECT=file.o
#              -DEXPORTS=plim.map -DLIST=names.txt -P PlimLocalize.cmake

file(STRINGS "${EXPORTS}" export_lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*;$")
set(c_names "")
foreach(line IN LISTS export_lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE ";$" "" name "${line}")
  list(APPEND c_names "${name}")
endforeach()
list(LENGTH c_names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exported names in ${EXPORTS}")
endif()

execute_process(COMMAND "${READELF}" -sW "${OBJECT}"
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -sW ${OBJECT} failed")
endif()
# One list element per line; mangled names hold neither ';' nor brackets,
# and the rest of a line is never needed with them.
string(REPLACE ";" "" table "${table}")
string(REPLACE "[" "" table "${table}")
string(REPLACE "]" "" table "${table}")
string(REPLACE "\n" ";" lines "${table}")

set(local "")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name, defined (Ndx a section number).
  if(line MATCHES "^ *[0-9]+: [0-9a-fA-F]+ +[0-9a-fx]+ +[A-Z_]+ +GLOBAL +([A-Z]+) +[0-9]+ +([^ ]+)$")
    set(visibility "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(visibility STREQUAL "HIDDEN" OR visibility STREQUAL "INTERNAL")
      string(APPEND local "${name}\n")
    else()
      list(FIND c_names "${name}" at)
      if(NOT at EQUAL -1)
        string(APPEND local "${name}\n")
      endif()
    endif()
  endif()
endforeach()

file(WRITE "${LIST}" "${local}")
execute_process(COMMAND "${OBJCOPY}" "--localize-symbols=${LIST}" "${OBJECT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJCOPY} --localize-symbols=${LIST} ${OBJECT} failed")
endif()

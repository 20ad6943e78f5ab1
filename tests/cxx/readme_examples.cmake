# Turns the C++ examples of README.md, its ```cpp blocks, into functions of
# their own, and a table of them, for cxx_readme_tests to build and run.
#   cmake -DREADME=README.md -DOUTPUT=readme_examples.inc -P readme_examples.cmake
file(READ "${README}" text)
# CMake lists are separated by semicolons, which C++ is full of.
string(REPLACE ";" "<semicolon>" text "${text}")
string(REGEX MATCHALL "```cpp\n[^`]*```" blocks "${text}")
set(out "// Generated from README.md: each C++ example as a function.\n\n")
set(table "")
set(n 0)
foreach(block IN LISTS blocks)
  math(EXPR n "${n} + 1")
  string(REGEX REPLACE "^```cpp\n" "" body "${block}")
  string(REGEX REPLACE "```$" "" body "${body}")
  string(APPEND out "static void readmeExample${n}() {\n${body}}\n\n")
  string(APPEND table "    readmeExample${n},\n")
endforeach()
string(APPEND out "static void (*const readmeExamples[])() = {\n${table}}<semicolon>\n")
string(REPLACE "<semicolon>" ";" out "${out}")
file(WRITE "${OUTPUT}" "${out}")

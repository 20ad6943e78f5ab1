# Warnings and sanitizers shared by every target of the project.

# plim_warnings(target): the project's warning set, fatal under PLIM_WERROR.
function(plim_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${PLIM_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow
                           $<$<BOOL:${PLIM_WERROR}>:-Werror>)
  endif()
endfunction()

# File offsets of 64 bits on every system, 32-bit ones included, so that
# the gzip files, the command and the tests reach past 2 GiB there too
# (mingw-w64 follows the same setting).  The interface has no offsets of
# its own, so programs linking plim need not do the same.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# The sanitizers' reports name files and lines from the debug information
# of the build type: RelWithDebInfo in the presets, line tables only
# (-g1) in CI's, where compile time counts.
if(PLIM_SANITIZE)
  # Whole-program: the library, the tests and the tools, so that every
  # overrun and every undefined operation stops the process at once.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(PLIM_FUZZ)
  # Coverage for libFuzzer in everything (the fuzz programs add the fuzzer
  # runtime when they link), and the same sanitizers as PLIM_SANITIZE.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(PLIM_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

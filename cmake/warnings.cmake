# The warnings every target of the project is built with.
function(brindlecast_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic
      -Wconversion -Wsign-conversion
      -Wshadow -Wcast-qual -Wold-style-cast -Wnull-dereference
      -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations
      -Wnon-virtual-dtor -Woverloaded-virtual -Wundef)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
      # On a 32-bit host a cast that narrows on a 64-bit one (a file length to
      # size_t, a pointer-sized handle to a descriptor) is from a type to
      # itself; the 64-bit builds check for useless casts.
      if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        target_compile_options(${target} PRIVATE -Wuseless-cast)
      endif()
    endif()
  endif()
endfunction()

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
      target_compile_options(${target} PRIVATE
        -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast)
    endif()
  endif()
endfunction()

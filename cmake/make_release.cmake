# Builds every package of a release, each from its own preset, into
# OUTPUT_DIR/packages, and writes SHA256SUMS beside them.
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DCPACK=... -P make_release.cmake
# Dates inside the packages are the commit's (SOURCE_DATE_EPOCH), so that
# two builds of one commit give the same bytes.

set(platforms linux-x86_64 linux-arm64 linux-armv6 windows-x86_64 windows-x86)

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
# A zip records local times.
set(ENV{TZ} UTC)

set(packages ${OUTPUT_DIR}/packages)
file(REMOVE_RECURSE ${packages})
file(MAKE_DIRECTORY ${packages})
foreach(platform IN LISTS platforms)
  set(build ${OUTPUT_DIR}/package-${platform})
  message(STATUS "Packages for ${platform}")
  execute_process(COMMAND ${CMAKE_COMMAND} --preset package-${platform}
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${build}/cpack)
  execute_process(COMMAND ${CPACK} -B ${build}/cpack WORKING_DIRECTORY ${build} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB made LIST_DIRECTORIES false ${build}/cpack/*.zip ${build}/cpack/*.tar.gz ${build}/cpack/*.deb)
  file(COPY ${made} DESTINATION ${packages})
endforeach()

file(GLOB made LIST_DIRECTORIES false RELATIVE ${packages} ${packages}/*)
list(SORT made)
set(sums "")
foreach(name IN LISTS made)
  file(SHA256 ${packages}/${name} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${packages}/SHA256SUMS "${sums}")
message(STATUS "Packages in ${packages}:\n${sums}")

# Read by CPack for each package it makes: which install components go in.
# The tarball and the zip take the documents as they are; the .deb takes
# them in Debian's form.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(components program debian)
else()
  set(components program docs)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component IN LISTS components)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_BRINDLECAST_BUILD_DIR} brindlecast ${component} /)
endforeach()

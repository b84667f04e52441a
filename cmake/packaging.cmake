# What a release carries, and how CPack packs it: a zip for the Windows
# console tool and its launcher for Explorer; a tarball and a .deb for
# Linux. Every package carries the licence. Dates inside come from
# SOURCE_DATE_EPOCH, when it is set, so that two builds of one commit give
# the same bytes.

set(brindlecast_summary "cut the BIOS ROM image out of a BIOS update package")
set(brindlecast_maintainer "The Brindlecast developers <developers@brindlecast.example.org>")
set(brindlecast_generated ${CMAKE_BINARY_DIR}/packaging)
set(readable_file OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The release date, on which the manual page and the .deb's changelog
# agree: the first day of the month that the version (YEAR.MONTH) names.
# It is formatted through SOURCE_DATE_EPOCH, the one time string(TIMESTAMP)
# formats besides the present.
function(brindlecast_release_date format result)
  set(year ${PROJECT_VERSION_MAJOR})
  math(EXPR month "${PROJECT_VERSION_MINOR}")
  # Days from 1970-01-01, counting years from March, so that a leap day
  # ends the year it belongs to.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month_from_march "${month} + 9")
  else()
    math(EXPR month_from_march "${month} - 3")
  endif()
  math(EXPR days "365 * ${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + (153 * ${month_from_march} + 2) / 5 - 719468")
  set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  math(EXPR epoch "${days} * 86400")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP date "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
  set(${result} "${date}" PARENT_SCOPE)
endfunction()

# The manual page, with the version and the release date filled in.
brindlecast_release_date("%Y-%m-%d" BRINDLECAST_RELEASE_DATE)
configure_file(doc/brindlecast.1.in ${brindlecast_generated}/brindlecast.1 @ONLY)

# Compressed the way Debian wants it: the best compression, and no name or
# time in the gzip header.
function(brindlecast_gzip source target)
  execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(package_system windows-x86_64)
  else()
    set(package_system windows-x86)
  endif()
  install(TARGETS brindlecast RUNTIME DESTINATION . COMPONENT program)
  # The launcher for Explorer, which keeps the window open; with CR LF line
  # ends, as cmd can miss the labels of a batch file with LF alone.
  set(brindlecast_launcher ${brindlecast_generated}/run-brindlecast.cmd)
  configure_file(packaging/windows/run-brindlecast.cmd ${brindlecast_launcher} @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${brindlecast_launcher} DESTINATION . PERMISSIONS ${readable_file} COMPONENT program)
  # Plain text with CR LF line ends, for Notepad.
  configure_file(doc/README-windows.txt ${brindlecast_generated}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${brindlecast_generated}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${brindlecast_generated}/README.txt ${brindlecast_generated}/LICENSE.txt
    DESTINATION . PERMISSIONS ${readable_file} COMPONENT docs)
  set(CPACK_GENERATOR ZIP)
else()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(package_system linux-arm64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "armv6")
    # A tarball alone: armel's C library has no static-pie start file, so the
    # executable is plainly static, which lintian counts as an error in a
    # .deb (statically-linked-binary).
    set(package_system linux-armv6)
  else()
    set(package_system linux-x86_64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  install(TARGETS brindlecast RUNTIME DESTINATION bin COMPONENT program)
  # The compiler's version notes from every object linked in: nothing a run
  # needs, and Debian asks for them to go.
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/brindlecast\" COMMAND_ERROR_IS_FATAL ANY)" COMPONENT program)

  # The tarball and a plain install: the manual page and the documents as
  # they are.
  install(FILES ${brindlecast_generated}/brindlecast.1 DESTINATION share/man/man1 PERMISSIONS ${readable_file} COMPONENT docs)
  install(FILES README.md LICENSE DESTINATION share/doc/brindlecast PERMISSIONS ${readable_file} COMPONENT docs)

  # The .deb alone: the manual page gzipped, the licence as the copyright
  # file and a changelog, as Debian's policy asks. Outside the default set of
  # components, so that cmake --install leaves them out.
  brindlecast_release_date("%a, %d %b %Y %H:%M:%S +0000" changelog_date)
  file(WRITE ${brindlecast_generated}/changelog
    "brindlecast (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${brindlecast_maintainer}  ${changelog_date}\n")
  file(READ LICENSE licence)
  file(WRITE ${brindlecast_generated}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: brindlecast\n\n"
    "Files: *\n"
    "Copyright: 2025 The Brindlecast developers\n"
    "License: Expat\n\n"
    "License: Expat\n")
  string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" licence_terms "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" licence_terms " ${licence_terms}")
  file(APPEND ${brindlecast_generated}/copyright "${licence_terms}")
  brindlecast_gzip(${brindlecast_generated}/brindlecast.1 ${brindlecast_generated}/brindlecast.1.gz)
  brindlecast_gzip(${brindlecast_generated}/changelog ${brindlecast_generated}/changelog.gz)
  install(FILES ${brindlecast_generated}/brindlecast.1.gz
    DESTINATION share/man/man1 PERMISSIONS ${readable_file} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${brindlecast_generated}/copyright ${brindlecast_generated}/changelog.gz
    DESTINATION share/doc/brindlecast PERMISSIONS ${readable_file} COMPONENT debian EXCLUDE_FROM_ALL)
  # The user's README, gzipped as Debian's policy asks of a document over
  # 4 kB; made again when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
  brindlecast_gzip(${CMAKE_SOURCE_DIR}/README.md ${brindlecast_generated}/README.md.gz)
  install(FILES ${brindlecast_generated}/README.md.gz
    DESTINATION share/doc/brindlecast PERMISSIONS ${readable_file} COMPONENT debian EXCLUDE_FROM_ALL)
  if(BRINDLECAST_HAS_STATIC_PIE)
    # lintian takes a static-pie executable, whose ELF type is a shared
    # object's, for a library; the override says why the tag does not apply.
    install(FILES cmake/lintian-overrides-static-pie RENAME brindlecast
      DESTINATION share/lintian/overrides PERMISSIONS ${readable_file} COMPONENT debian EXCLUDE_FROM_ALL)
  endif()

  if(DEFINED CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(CPACK_GENERATOR TGZ DEB)
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${brindlecast_maintainer})
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brindlecast.example.org")
  # The executable is static: the package depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # The summary comes first on its own; this is the longer description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Brindlecast reads the flash data file tempdir/winflash.fd of an unpacked\n"
    "BIOS update package and writes the BIOS ROM image it holds, byte for byte,\n"
    "to BIOSRom.bin, so that the image can be inspected, compared or flashed\n"
    "with other tools. The image is on the storage device before the tool\n"
    "reports success, and a run that fails or is interrupted leaves the folder\n"
    "as it was.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
endif()

set(CPACK_PACKAGE_NAME brindlecast)
set(CPACK_PACKAGE_VENDOR "The Brindlecast developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${brindlecast_summary})
set(CPACK_PACKAGE_FILE_NAME brindlecast-${PROJECT_VERSION}-${package_system})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Each package takes its own set of components (see package_contents.cmake),
# and gives every file the same time.
set(CPACK_BRINDLECAST_BUILD_DIR ${CMAKE_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_contents.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_times.cmake)
include(CPack)

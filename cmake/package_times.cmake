# Run by CPack once the files of a package are staged: every file and folder
# gets the time SOURCE_DATE_EPOCH names, the commit's, so that the archive
# does not record when it was built.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h -d @$ENV{SOURCE_DATE_EPOCH} {} +
    COMMAND_ERROR_IS_FATAL ANY)
endif()

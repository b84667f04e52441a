# Makes a sample package in DEMO_DIR/tempdir, runs the tool in DEMO_DIR and
# says where the image landed.
#   cmake -DMAKER=... -DTOOL=... -DDEMO_DIR=... -DIMAGE_BYTES=... -P run_demo.cmake

file(REMOVE_RECURSE "${DEMO_DIR}")
file(MAKE_DIRECTORY "${DEMO_DIR}/tempdir")

execute_process(COMMAND "${MAKER}" "${DEMO_DIR}/tempdir/winflash.fd" "${IMAGE_BYTES}"
                RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "Could not make the sample package in ${DEMO_DIR}/tempdir")
endif()

execute_process(COMMAND "${TOOL}" WORKING_DIRECTORY "${DEMO_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "brindlecast ended with status ${status}")
endif()

file(SIZE "${DEMO_DIR}/BIOSRom.bin" image_bytes)
message(STATUS "Image: ${DEMO_DIR}/BIOSRom.bin (${image_bytes} bytes)")

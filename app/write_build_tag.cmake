# Writes the build tag (git describe --always --dirty of SOURCE_DIR, or "unknown" outside a
# checkout or without git) into OUTPUT, touching the file only when the tag changed: the build
# runs this every time, and nothing that reads the file is rebuilt or relinked for it.
# cmake -DSOURCE_DIR=... -DOUTPUT=... -P write_build_tag.cmake
set(tag "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND NOT described STREQUAL "")
    set(tag "${described}")
  endif()
endif()
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL "${tag}\n")
  file(WRITE ${OUTPUT} "${tag}\n")
endif()

# Writes the version source; rewrites it only when the text changed, to keep
# incremental builds incremental.
execute_process(COMMAND git describe --tags --always --dirty
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE ver ERROR_QUIET
  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR ver STREQUAL "")
  set(ver "unknown")
endif()
set(content "// generated at build time\n#include \"base/version.h\"\nconst char *qor_version(void) { return \"${ver}\"; }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()

# The version text is taken from git at build time (not configure time), so a
# rebuild after a commit reports the new description.
add_custom_target(qor_version_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}
          -DOUT=${PROJECT_BINARY_DIR}/generated/version.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/version_gen.cmake
  BYPRODUCTS ${PROJECT_BINARY_DIR}/generated/version.cpp
  COMMENT "version text")

include(GoogleTest)

# qor_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels>] [LOCK])
# Unit tests carry the label "unit". LOCK marks tests that bind the station's
# fixed ports or IPC path: CTest never runs two of them at once.
function(qor_add_gtest name)
  cmake_parse_arguments(T "LOCK" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Tests find the programs, the device shim and the sources through these.
  target_compile_definitions(${name} PRIVATE
    QOR_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    QOR_LIB_DIR="${PROJECT_BINARY_DIR}/lib"
    QOR_SRC_DIR="${PROJECT_SOURCE_DIR}")
  set(props LABELS "${T_LABELS}" TIMEOUT 300)
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK station_ports)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

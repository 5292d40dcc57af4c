include(GoogleTest)

# qor_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels>] [LOCK] [PROGRAMS])
# Unit tests carry the label "unit". LOCK marks tests that bind the station's
# fixed ports or IPC path: CTest never runs two of them at once. PROGRAMS marks tests
# that start the built programs or the device shim (label "programs"): a cross build
# runs its tests under an emulator, which cannot start a program of the target itself,
# so it leaves those out.
function(qor_add_gtest name)
  cmake_parse_arguments(T "LOCK;PROGRAMS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_PROGRAMS)
    list(APPEND T_LABELS programs)
  endif()
  # Tests find the programs, the device shim and the sources through these.
  target_compile_definitions(${name} PRIVATE
    QOR_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    QOR_LIB_DIR="${PROJECT_BINARY_DIR}/lib"
    QOR_SRC_DIR="${PROJECT_SOURCE_DIR}")
  set(props TIMEOUT 300)
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK station_ports)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The labels are set by a script of their own that CTest reads after the discovered
  # list: the discovery's property list cannot carry a value that is itself a list.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# Makes `target` depend on those of the named programs that the build defines. The
# programs may be defined after the caller's directory: they are looked up once the
# whole tree has been read.
function(qor_depend_on_programs target)
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL qor_depend_now [[${target}]] ${ARGN})")
endfunction()
function(qor_depend_now target)
  foreach(prog ${ARGN})
    if(TARGET ${prog})
      add_dependencies(${target} ${prog})
    endif()
  endforeach()
endfunction()

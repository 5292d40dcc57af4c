# The sensor daemon: its modules as a library that the program and the tests link, the
# program itself, and the tests. Included from the top level after the sensor libraries.
set(HUB_DIR ${PROJECT_SOURCE_DIR}/sensorhub)

add_library(qor_hub STATIC
  ${HUB_DIR}/hubstate.cpp
  ${HUB_DIR}/collect.cpp
  ${HUB_DIR}/calc.cpp
  ${HUB_DIR}/tcpsvr.cpp
  ${HUB_DIR}/output.cpp
  ${HUB_DIR}/ctlsvr.cpp)
target_include_directories(qor_hub PUBLIC ${HUB_DIR})
target_link_libraries(qor_hub PUBLIC qor_sensors qor_stream qor_msgq qor_config qor_base Threads::Threads)

add_executable(sensorhub ${HUB_DIR}/main.cpp)
target_link_libraries(sensorhub PRIVATE qor_hub)

set(HUB_TESTS ${PROJECT_SOURCE_DIR}/tests)
qor_add_gtest(hubstate_test SOURCES ${HUB_TESTS}/hubstate_test.cpp LIBS qor_hub)
qor_add_gtest(calc_test SOURCES ${HUB_TESTS}/calc_test.cpp LIBS qor_hub)
qor_add_gtest(collect_test SOURCES ${HUB_TESTS}/collect_test.cpp LIBS qor_hub)
qor_add_gtest(output_test SOURCES ${HUB_TESTS}/output_test.cpp LIBS qor_hub dep_zstd)
qor_add_gtest(ctlsvr_test SOURCES ${HUB_TESTS}/ctlsvr_test.cpp LIBS qor_hub)
qor_add_gtest(tcpsvr_test SOURCES ${HUB_TESTS}/tcpsvr_test.cpp LIBS qor_hub qor_testsupport)
qor_add_gtest(sensorhub_test SOURCES ${HUB_TESTS}/sensorhub_test.cpp
  LIBS qor_hub qor_testsupport qor_teststation qor_stream stationsim_core dep_nng LOCK PROGRAMS LABELS e2e)
add_dependencies(sensorhub_test sensorhub stationsim)
if(TARGET devsim)
  add_dependencies(sensorhub_test devsim)
endif()
target_include_directories(sensorhub_test PRIVATE ${PROJECT_SOURCE_DIR}/sim/devsim)

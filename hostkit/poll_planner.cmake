# The poll planner and runner of the host kit, with their tests. To be folded
# into the host kit's own target once it exists.
add_library(hostkit_poll STATIC
  ${CMAKE_CURRENT_LIST_DIR}/poll_cost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/poll_planner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/poll_runner.cpp)
target_include_directories(hostkit_poll PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(hostkit_poll PRIVATE qel_warnings)

if(QEL_BUILD_TESTS AND NOT WIN32)
  file(GLOB HOSTKIT_POLL_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/hostkit/poll_*.cpp)
  add_executable(test_hostkit_poll ${HOSTKIT_POLL_TESTS})
  target_link_libraries(test_hostkit_poll PRIVATE hostkit_poll GTest::gtest_main qel_warnings)
  gtest_discover_tests(test_hostkit_poll DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endif()
if(TARGET test_e2e)
  target_link_libraries(test_e2e PRIVATE hostkit_poll)
endif()

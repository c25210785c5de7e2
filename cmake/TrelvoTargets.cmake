# Each library is every .cpp under its folder, so adding a module needs no edit
# here. Windows-only code lives in win/ and is left out off Windows.
function(trelvo_library target folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT WIN32)
    list(FILTER srcs EXCLUDE REGEX "/win/")
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_precompile_headers(${target} PRIVATE
    <string> <vector> <map> <memory> <optional> <variant> <functional>
    <algorithm> <filesystem> <mutex> <nlohmann/json.hpp>)
endfunction()

# One GoogleTest executable per test folder; every *_test.cpp in it.
function(trelvo_test_suite target folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp")
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARGN} trelvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <string> <vector> <filesystem> <nlohmann/json.hpp>)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:/var/cache/kicad-trelvo/bin")
endfunction()

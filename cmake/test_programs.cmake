# What every GoogleTest program shares: gk_test_program(target) after its add_executable.
#
# The test programs' own code is compiled with -Og: it is never shipped, and at -O2 (with the
# debug information) its many small test bodies cost more than half of a build. The libraries
# and tools under test keep the build type's optimization; -Og keeps the warnings that need the
# optimizer's data flow, and the debug information stays.
#
# GoogleTest, GoogleMock and the standard headers the tests share are precompiled once per
# test program.
function(gk_test_program target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(GK_TEST_PCH)
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <chrono> <cstdio> <cstdlib> <cstring> <fstream> <functional> <map> <memory>
      <set> <sstream> <string> <thread> <vector>)
  endif()
endfunction()

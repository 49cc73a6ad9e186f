# Hooks the Windows ZIP (CMakeLists.txt here) into a Windows build without
# the top-level CMakeLists.txt naming it: passed as
#   -DCMAKE_PROJECT_INCLUDE=<checkout>/packaging/windows/ProjectInclude.cmake
# (./test.sh --windows does), it is read right after project(), and the ZIP's
# rules run once every target exists.
# The deferred call reads its variables when it runs: the file's name is
# made here.
if(WIN32)
  set(ksf_windows_zip_rules ${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include "${ksf_windows_zip_rules}")
endif()

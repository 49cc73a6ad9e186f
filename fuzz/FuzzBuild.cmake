# The libFuzzer build, in a build folder of its own (fuzz/run.sh makes it):
# every object of the converter and of the two libraries gets coverage
# counters and the address and undefined-behaviour sanitizers, and the fuzz
# targets link libFuzzer's main. Without KSF_FUZZ the fuzz folder builds
# replay programs only (see fuzz/CMakeLists.txt).
option(KSF_FUZZ "Build the fuzz targets with libFuzzer (clang), ASan and UBSan" OFF)
if(KSF_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KSF_FUZZ needs clang, for example -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

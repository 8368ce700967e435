# What only Windows has: the engine's paths in the ANSI code page, the
# executable's image and its run from folders with Cyrillic letters.
layer_test(engine_win32_test  jobs/engine-win32_test.cpp      nalumir_jobs)
layer_test(exe_win32_test     server/exe-win32_test.cpp       nalumir_server nalumir)
layer_test(app_win32_test     server/app-win32_test.cpp       nalumir_server nalumir fake-engine)

# Against the real Windows engine under a virtual display, when
# scripts/install-engine.sh --windows has put it in place (NALUMIR_REAL_ENGINE
# names its folder as a Windows path); skipped otherwise.
add_executable(upload_win32_real_test real_engine/upload-win32_real_test.cpp real_engine/pixels.cpp
  real_engine/photos.cpp)
target_link_libraries(upload_win32_real_test PRIVATE test_support GTest::gtest_main)
add_dependencies(upload_win32_real_test nalumir)
gtest_discover_tests(upload_win32_real_test DISCOVERY_TIMEOUT 60 ${discovery}
                     PROPERTIES LABELS real_engine TIMEOUT 600)

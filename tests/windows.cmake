# What only Windows has: the engine's paths in the ANSI code page, the
# executable's image and its run from folders with Cyrillic letters, our
# engine's priority.
layer_test(engine_win32_test  jobs/engine-win32_test.cpp      nalumir_jobs)
layer_test(exe_win32_test     server/exe-win32_test.cpp       nalumir_server nalumir)
layer_test(app_win32_test     server/app-win32_test.cpp       nalumir_server nalumir fake-engine)
layer_test(threads_win32_test cpu_engine/threads-win32_test.cpp nalumir_cpu_network)

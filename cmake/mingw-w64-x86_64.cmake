# Cross-builds the Windows x64 executable with Debian's mingw-w64 (the -posix
# compilers, whose libstdc++ has std::thread and std::jthread), and runs its
# tests under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Boost's and Eigen's header-only libraries, stb and the Vulkan headers serve
# any target, but the host's /usr/include cannot be searched whole: glibc's
# headers would shadow mingw's. So only those folders are linked into a root
# of their own.
set(NALUMIR_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${NALUMIR_HOST_HEADERS}/include)
foreach(folder boost stb eigen3 vulkan vk_video)
  if(NOT EXISTS ${NALUMIR_HOST_HEADERS}/include/${folder})
    file(CREATE_LINK /usr/include/${folder} ${NALUMIR_HOST_HEADERS}/include/${folder} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${NALUMIR_HOST_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

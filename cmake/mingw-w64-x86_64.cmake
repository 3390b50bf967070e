# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread variant, which
# has std::thread and std::mutex). Executables link statically, so they need only the system
# DLLs, and run through wine: CTest starts the test programs with the emulator below.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ANC_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ANC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ANC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ANC_MINGW_PREFIX}-windres)

# Libraries and headers come from the cross root only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ANC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(ANC_WINE wine)
if(ANC_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ANC_WINE})
endif()

# Builds the 32-bit Linux program, library and tests on a 64-bit Debian with its
# multilib compiler (g++-multilib) and the i386 GoogleTest (libgtest-dev:i386):
#   cmake -S . -B build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# The build machine runs what it makes, so the tests run as they do natively.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
# Libraries (GoogleTest among them) from Debian's i386 folders.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

# Cross build for the board (64-bit ARM, Debian multiarch) on a PC:
#   apt-get install crossbuild-essential-arm64 libgpiod-dev:arm64   (after dpkg --add-architecture arm64)
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Libraries and headers come from the arm64 packages under /usr/lib/aarch64-linux-gnu and
# /usr/include/aarch64-linux-gnu. When qemu-aarch64-static is installed it becomes the
# emulator that runs the test binaries and the daemon under test; another one can be given
# with -DCMAKE_CROSSCOMPILING_EMULATOR=...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config must see the arm64 .pc files only, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VADOK_QEMU_AARCH64 qemu-aarch64-static)
  if(VADOK_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${VADOK_QEMU_AARCH64}")
  endif()
endif()

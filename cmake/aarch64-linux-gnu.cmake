# Cross build for ARM64 Linux with Debian's crossbuild-essential-arm64 and
# the :arm64 libraries of the multiarch archive (/usr/lib/aarch64-linux-gnu);
# BOINC's come from tools/package/build_boinc.sh (cmake/CvBundle.cmake).
#   cmake -S . -B build-pkg/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCV_BUNDLE=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries only from the ARM64 places; headers also from the host's
# /usr/include, which multiarch shares between architectures.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)

# Programs the build runs (the viewer's image maker) run under user-mode qemu,
# on the multiarch glibc (libc6:arm64): threads of programs on the cross
# toolchain's copy in /usr/aarch64-linux-gnu hang under qemu 7.2.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)

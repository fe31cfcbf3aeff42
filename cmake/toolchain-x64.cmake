# x86_64 user mode: the rig, the rig build of the drivers, vkasio, hosts and tests.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VK_TRIPLE x86_64-w64-mingw32)
set(VK_FLAVOUR user64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)

# Tests of the rig kernel's processor areas (IRQL, spin locks, dispatcher,
# DPCs, timers, clock, interrupts, registers, ports, physical memory, and
# the verifier's checks of them), included by this folder's CMakeLists.txt.
# The tests call the kernel's exports as a driver does; testdrv_ke is a
# driver built the rig's way, for what only the driver build redirects.
file(GLOB KE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ke_*_test.cpp)
vk_test(ke_tests SOURCES ${KE_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/host_view.cpp LIBS rigkrnl)
vk_kernel_side(ke_tests)
vk_kernel_driver(testdrv_ke SOURCES ${CMAKE_CURRENT_LIST_DIR}/testdrv_ke.cpp)
add_dependencies(ke_tests testdrv_ke_rig)

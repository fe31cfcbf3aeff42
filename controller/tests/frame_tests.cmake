# Tests of the controller's frame on the rig: the PnP manager loads the
# driver for the card on the PCI bus; the tests' lower filter stands in for
# the lower drivers' answers where a test needs them.
if(VK_FLAVOUR STREQUAL "user64")
  vk_test(vkdrv_frame_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/card_on_bus.cpp
      ${CMAKE_CURRENT_LIST_DIR}/lower_filter.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_fixture.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_start_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_start_failure_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/fdo_state_machine_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_lifecycle_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_device_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/child_driver_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/direct_calls_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_midi_calls_test.cpp
    LIBS rigmachine rigcard rigkrnl)
  vk_kernel_side(vkdrv_frame_test KERNEL_CODE)
  vk_test(vkdrv_power_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/card_on_bus.cpp
      ${CMAKE_CURRENT_LIST_DIR}/lower_filter.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_fixture.cpp
      ${CMAKE_CURRENT_LIST_DIR}/vkdrv_power_test.cpp
    LIBS vk_test_vkdrv rigmachine rigcard rigkrnl)
  vk_kernel_side(vkdrv_power_test KERNEL_CODE)
  add_dependencies(vkdrv_power_test vkdrv_rig)
  # The drivers are loaded from beside the test: the controller, and the
  # test driver that stands on its child where the WDM driver will.
  vk_kernel_driver(testdrv_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/testdrv_child.cpp)
  add_dependencies(vkdrv_frame_test vkdrv_rig testdrv_child_rig)
endif()

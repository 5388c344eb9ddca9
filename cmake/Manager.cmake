# The token manager: its services (mgr/, share/source/multilang/), its
# windows (mgr_ui/) and their tests. None of it links the module, whose
# exported C_* functions would interpose the loaded module's; the manager
# loads the module at run time.

find_package(wxWidgets 3.2 REQUIRED COMPONENTS xrc html adv core base xml)

# The toolkit as one target to link.
add_library(mgr_wx INTERFACE)
target_include_directories(mgr_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(mgr_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(mgr_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(mgr_wx INTERFACE ${wxWidgets_LIBRARIES})

# Where the manager finds the module (fixed at build time, never taken from
# the environment or the working folder) and its language files.
set(CSP11_MGR_MODULE_PATH "/usr/local/lib/CorvaneNexusCsp11_Wrenauto.so"
    CACHE STRING "Absolute path of the module the token manager loads")
get_filename_component(CSP11_MGR_MODULE_FILE "${CSP11_MGR_MODULE_PATH}" NAME)
set(CSP11_MGR_LANG_INSTALL_DIR share/vellamore-pki-manager/lang)
set(CSP11_MGR_LANG_DIR "${CMAKE_INSTALL_PREFIX}/${CSP11_MGR_LANG_INSTALL_DIR}/")

if(CSP11_BUILD_TESTS)
  find_program(CSP11_XVFB_RUN xvfb-run REQUIRED)
  # The GUI tests watch GTK's own messages and read a few GTK properties.
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  # Leaks of the toolkit's own start-up that the sanitizer build reports.
  set(CSP11_MGR_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/cmake/wx_lsan.supp)
endif()

# mgr_add_test(NAME SOURCES src... [LIBS lib...] [GUI])
# One GoogleTest binary for a manager component. Each test case runs as its
# own CTest test; GUI binaries run whole under a private X server
# (xvfb-run -a) with a window manager (mgr_ui/test/under_wm.sh), so that
# windows are framed as on a desktop. The fake module and its variants are
# built first.
function(mgr_add_test name)
  cmake_parse_arguments(T "GUI" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} fake_p11_client GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CSP11_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(${name} fake_p11 fake_p11_no_function_list fake_p11_no_aux_list)
  set(env ${CSP11_TEST_ENVIRONMENT} "LSAN_OPTIONS=suppressions=${CSP11_MGR_LSAN_SUPPRESSIONS}")
  if(T_GUI)
    add_test(NAME ${name} COMMAND ${CSP11_XVFB_RUN} -a -s "-screen 0 1280x1024x24"
             sh ${CMAKE_SOURCE_DIR}/mgr_ui/test/under_wm.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${env}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "${env}"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()

if(CSP11_BUILD_TESTS)
  include(GoogleTest)
  add_subdirectory(testing/fake_p11)
endif()
add_subdirectory(share/source/multilang)
add_subdirectory(mgr)
add_subdirectory(mgr_ui)

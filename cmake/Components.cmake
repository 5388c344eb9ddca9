# Collects the .cpp files of the given directories (not their test/ folders).
function(csp11_collect_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND all ${srcs})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Every test/ folder below a component becomes one GoogleTest binary named
# after its component (common/util/test -> test_common_util). Tests of the
# module link the module's objects; tests below vcard/ link only the card and its
# in-process PC/SC stand-in.
# Each test runs through testing/sandbox.sh, which gives it a private System V
# IPC namespace where the machine allows one.
function(csp11_add_test_dirs)
  include(GoogleTest)
  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*.cpp)
  list(FILTER test_srcs INCLUDE REGEX "/test/[^/]+\\.cpp$")
  set(dirs)
  foreach(src ${test_srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    # The manager's folders wire their own tests (cmake/Manager.cmake): they
    # must not link the module.
    if(rel MATCHES "^(build|\\.|mgr/|mgr_ui/|share/|testing/fake_p11/)")
      continue()
    endif()
    get_filename_component(dir ${rel} DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(dir ${dirs})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    get_filename_component(component ${dir} DIRECTORY)
    string(REPLACE "/" "_" name "test_${component}")
    add_executable(${name} ${srcs})
    if(component MATCHES "^vcard")
      target_link_libraries(${name} PRIVATE vcard vcard_pcsc csp11_testing GTest::gmock GTest::gtest_main)
    elseif(component MATCHES "^(reader|p11)$")
      # Reader and slot tests run over the in-process PC/SC stand-in, whose
      # calls replace libpcsclite's.
      target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vcard_pcsc>"
        csp11_obj csp11_testing GTest::gmock GTest::gtest_main)
    else()
      target_link_libraries(${name} PRIVATE csp11_obj csp11_testing GTest::gmock GTest::gtest_main)
    endif()
    target_compile_definitions(${name} PRIVATE
      CSP11_MODULE_PATH="$<TARGET_FILE:csp11_module>"
      CSP11_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(${name} csp11_module)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/testing/sandbox.sh)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "${CSP11_TEST_ENVIRONMENT}"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endfunction()

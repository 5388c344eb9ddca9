# The import engines: PKCS#12, X.509 and PKCS#7 files onto the token.
find_library(CSP11_UUID_LIB uuid REQUIRED)
add_library(mgr_import STATIC
  imppk12/imppk12.cpp imppk12/p12_parse.cpp imppk12/cert_template.cpp imppk12/id_text.cpp
  impcer/impcer.cpp impcer/cert_file.cpp
  imppk7/imppk7.cpp)
target_link_libraries(mgr_import PUBLIC
  mgr_seams kavel_wx_multilang OpenSSL::Crypto PkgConfig::P11KIT ${CSP11_UUID_LIB})

if(CSP11_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/testing/softhsm_token ${CMAKE_BINARY_DIR}/testing/softhsm_token)
  mgr_add_test(test_mgr_imppk12 SOURCES imppk12/test/imppk12_test.cpp LIBS mgr_import softhsm_token)
  mgr_add_test(test_mgr_impcer SOURCES impcer/test/impcer_test.cpp LIBS mgr_import softhsm_token)
  mgr_add_test(test_mgr_imppk7 SOURCES imppk7/test/imppk7_test.cpp LIBS mgr_import softhsm_token)
endif()

# The engines over the built module, pcscd and a freshly formatted virtual
# card (needs root; skips with 77 without it, or while the module lacks its
# vendor extension list).
if(CSP11_BUILD_TESTS AND TARGET test_p11_e2e AND TARGET vcard-vpcd)
  add_executable(test_mgr_import_e2e e2e_test/import_e2e_test.cpp)
  target_link_libraries(test_mgr_import_e2e PRIVATE mgr_import mgr_services softhsm_token GTest::gtest_main)
  target_compile_definitions(test_mgr_import_e2e PRIVATE CSP11_MODULE_PATH="$<TARGET_FILE:csp11_module>")
  add_dependencies(test_mgr_import_e2e csp11_module)
  add_test(NAME mgr_import_e2e
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e_test/import_e2e_test.sh ${CMAKE_SOURCE_DIR}
            $<TARGET_FILE:test_p11_e2e> $<TARGET_FILE:test_mgr_import_e2e> $<TARGET_FILE:vcard-vpcd>
            $<TARGET_FILE:csp11_module>)
  set_tests_properties(mgr_import_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                       ENVIRONMENT "${CSP11_TOOL_TEST_ENVIRONMENT}")
endif()

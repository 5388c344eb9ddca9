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

#include <dlfcn.h>

#include <gtest/gtest.h>

// The built module loads into a program the way a PKCS#11 application loads
// it: by path, with every symbol resolved at once.
TEST(ModuleLoad, LoadsByPathWithNowBinding) {
    void* h = dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    // Nothing but the PKCS#11 and vendor entry points is exported.
    EXPECT_EQ(nullptr, dlsym(h, "GenRandomBytes"));
    EXPECT_EQ(nullptr, dlsym(h, "_Z14GenRandomBytesPvi"));
    dlclose(h);
}

// Paths fixed when the manager is built (set by CMake).
#ifndef MGR_MGR_PATHS_H
#define MGR_MGR_PATHS_H

#if !defined(CSP11_MGR_MODULE_PATH) || !defined(CSP11_MGR_MODULE_FILE) || !defined(CSP11_MGR_LANG_DIR)
#error "the manager's paths are set by the build"
#endif

// Absolute path of the module the manager loads, and its file name alone.
constexpr const char NG_MGR_PKLIB_IMAGE_PATH_SYS[] = CSP11_MGR_MODULE_PATH;
constexpr const char P11LIB[] = CSP11_MGR_MODULE_FILE;
// The installed language files (the default language folder).
constexpr const char MGR_LANGUAGE_DIR[] = CSP11_MGR_LANG_DIR;

#endif  // MGR_MGR_PATHS_H

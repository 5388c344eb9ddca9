#include "mgr_ui/private_dir.h"

#include <sys/stat.h>

namespace {

constexpr mode_t kPrivateDirMode = 0700;

}  // namespace

void MakePrivateDir(const std::string& folder) {
    // Each level in turn; an existing one is left as it is.
    for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (!level.empty()) {
            mkdir(level.c_str(), kPrivateDirMode);
        }
        if (slash == std::string::npos) {
            break;
        }
    }
}

/*
 * Loads the PKCS#11 module at run time and hands out its two function lists from one shared
 * object. Initialize goes from the library to the standard list, then the auxiliary list, then
 * C_Initialize, and skips the loading steps whose results it already holds. GetP11Func drives that
 * sequence, while GetP11AuxFunc loads nothing itself.
 */
#include "mgr/mgr_pkcs11.h"

#include <dlfcn.h>

#include "mgr/mgr_seams.h"

CK_FUNCTION_LIST* p11Func = nullptr;

namespace {

const char kGetFunctionList[] = "C_GetFunctionList";
const char kGetAuxFunctionList[] = "E_GetAuxFunctionList";

}  // namespace

// Both lists come from the module, so they are cleared along with it; the null pointers make the
// next Initialize start from dlopen.
void mgrCPKCS11::Unload() {
    if (module_ != nullptr) {
        dlclose(module_);
    }
    module_ = nullptr;
    funcList_ = nullptr;
    auxList_ = nullptr;
}

bool mgrCPKCS11::Initialize() {
    if (module_ == nullptr) {
        module_ = dlopen(mgr::ModulePath().c_str(), RTLD_NOW);
        if (module_ == nullptr) {
            return false;
        }
    }
    if (funcList_ == nullptr) {
        auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, kGetFunctionList));
        if (getFunctionList == nullptr || getFunctionList(&funcList_) != CKR_OK || funcList_ == nullptr) {
            Unload();
            return false;
        }
    }
    if (auxList_ == nullptr) {
        auto getAuxList = reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(module_, kGetAuxFunctionList));
        if (getAuxList == nullptr) {
            return false;
        }
        if (getAuxList(&auxList_) != CKR_OK) {
            // A later attempt tests for null, so whatever the failed call left here is wiped to
            // have the list fetched again.
            auxList_ = nullptr;
            return false;
        }
        if (auxList_ == nullptr) {
            return false;
        }
    }
    if (funcList_->C_Initialize(nullptr) != CKR_OK) {
        Unload();
        return false;
    }
    return true;
}

bool mgrCPKCS11::Finalize() {
    if (funcList_ != nullptr) {
        // C_Finalize must run while the module is still mapped, so it comes before Unload. Its
        // result is not passed on.
        funcList_->C_Finalize(nullptr);
    }
    Unload();
    return true;
}

mgrCPKCS11* GetP11() {
    static mgrCPKCS11 instance;
    return &instance;
}

CK_FUNCTION_LIST* GetP11Func() {
    mgrCPKCS11* p11 = GetP11();
    return p11->Initialize() ? p11->FunctionList() : nullptr;
}

E_AUX_FUNCTION_LIST* GetP11AuxFunc() {
    const mgrCPKCS11* p11 = GetP11();
    return p11->FunctionList() != nullptr ? p11->GetP11AuxFunc() : nullptr;
}

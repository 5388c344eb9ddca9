// Binding of the PKCS#11 module: the one place that loads it, resolves its
// function list and its vendor extension list, and initialises it.
#ifndef MGR_MGR_PKCS11_H
#define MGR_MGR_PKCS11_H

#include <cstring>

#include <p11-kit/pkcs11.h>

#include "p11/aux_function_list.h"

// The function list every other part of the manager calls the module
// through; set once by start-up, null until then.
extern CK_FUNCTION_LIST* p11Func;

class mgrCPKCS11 {
public:
    mgrCPKCS11() = default;
    ~mgrCPKCS11() = default;
    mgrCPKCS11(const mgrCPKCS11&) = delete;
    mgrCPKCS11& operator=(const mgrCPKCS11&) = delete;

    // Loads the module at mgr::ModulePath(), resolves both lists and calls
    // C_Initialize; each step already done is skipped, so a call after a
    // partial failure resumes where the last one stopped.
    bool Initialize();
    E_AUX_FUNCTION_LIST* GetP11AuxFunc() const { return auxList_; }
    // C_Finalize when bound, unload when loaded; forgets everything.
    bool Finalize();

    CK_FUNCTION_LIST* FunctionList() const { return funcList_; }
    bool IsLoaded() const { return module_ != nullptr; }

private:
    void Unload();

    void* module_ = nullptr;
    CK_FUNCTION_LIST* funcList_ = nullptr;
    E_AUX_FUNCTION_LIST* auxList_ = nullptr;
};

mgrCPKCS11* GetP11();
// Binds (mgrCPKCS11::Initialize) and answers the function list, or null.
CK_FUNCTION_LIST* GetP11Func();
// The vendor list once the function list is bound; binds nothing itself.
E_AUX_FUNCTION_LIST* GetP11AuxFunc();

// Entry k of a vendor list, copied out of the packed table (its pointers
// are not aligned). Null for a null list.
template <typename Fn>
Fn GetAuxEntry(const E_AUX_FUNCTION_LIST* list, size_t k) {
    Fn entry = nullptr;
    if (list != nullptr && k < AUX_ENTRY_COUNT) {
        std::memcpy(&entry, reinterpret_cast<const unsigned char*>(list) + AuxEntryOffset(k), sizeof(entry));
    }
    return entry;
}

// Entries of the vendor list the manager calls.
constexpr size_t kAuxSetTokenLabel = 1;
constexpr size_t kAuxGetPinInfo = 2;
constexpr size_t kAuxSetLoginTimeout = 5;
constexpr size_t kAuxGetLoginTimeout = 6;
constexpr size_t kAuxQueryLoginTimeout = 7;

#endif  // MGR_MGR_PKCS11_H

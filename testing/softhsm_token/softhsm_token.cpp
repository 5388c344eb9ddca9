/*
 * Builds a throwaway PKCS#11 token: the constructor makes a temporary folder, writes a SoftHSM2
 * configuration into it, loads the library and takes the token from C_InitToken to a session with
 * the user logged in. A step that fails leaves its message in error_ and ends the constructor, and
 * Ready() only asks whether that message is empty. The query methods share the one session_ and
 * use functions_ unchecked, so call them only on a token that is Ready(). The destructor finalises
 * the library before deleting the folder it works in.
 */
#include "testing/softhsm_token/softhsm_token.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

const char kSoPin[] = "12345678";
const char kUserPin[] = "1234";
const char kTokenLabel[] = "import test";
// C_InitToken reads exactly 32 label bytes, padded with blanks and without a terminating null.
constexpr size_t kLabelLength = 32;

// The library stays loaded for the life of the process.
CK_FUNCTION_LIST* LoadSoftHsm(std::string* error) {
    // Being static, the handle is fetched on the first call only; a failed load is kept as well,
    // so later calls report the same error.
    static void* library = dlopen(CSP11_SOFTHSM2_LIB, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *error = std::string("cannot load ") + CSP11_SOFTHSM2_LIB;
        return nullptr;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (getList == nullptr || getList(&list) != CKR_OK) {
        *error = "no function list in SoftHSM2";
        return nullptr;
    }
    return list;
}

// PKCS#11 declares its input strings non-const, hence the const_cast; pass only arguments the
// library reads.
CK_UTF8CHAR* Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

}  // namespace

bool SoftHsmToken::Fail(const std::string& what, CK_RV rv) {
    // Enough for a 64-bit code: 4 leading characters, 16 hex digits, the bracket and the null make
    // 22.
    char code[32];
    std::snprintf(code, sizeof(code), " (0x%lx)", static_cast<unsigned long>(rv));
    error_ = what + code;
    return false;
}

SoftHsmToken::SoftHsmToken() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/softhsm_token_XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        error_ = "no temporary folder";
        return;
    }
    folder_ = folder;
    const std::string tokens = folder_ + "/tokens";
    std::filesystem::create_directory(tokens);
    const std::string conf = folder_ + "/softhsm2.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // library reads it.
    std::ofstream(conf) << "directories.tokendir = " << tokens << "\n"
                        << "objectstore.backend = file\n"
                        << "log.level = ERROR\n";
    // Must come before C_Initialize, which is when SoftHSM2 looks up its configuration.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);

    functions_ = LoadSoftHsm(&error_);
    if (functions_ == nullptr) {
        return;
    }
    CK_RV rv = functions_->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        Fail("C_Initialize", rv);
        return;
    }
    initialised_ = true;
    CK_SLOT_ID slot = 0;
    // On input the room in slot, one entry; if the library has more slots, the call fails instead
    // of overrunning it.
    CK_ULONG count = 1;
    rv = functions_->C_GetSlotList(CK_FALSE, &slot, &count);
    if (rv != CKR_OK || count == 0) {
        Fail("C_GetSlotList", rv);
        return;
    }
    std::string label = kTokenLabel;
    label.resize(kLabelLength, ' ');
    rv = functions_->C_InitToken(slot, Utf8(kSoPin), sizeof(kSoPin) - 1, Utf8(label.c_str()));
    if (rv != CKR_OK) {
        Fail("C_InitToken", rv);
        return;
    }
    rv = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
    if (rv != CKR_OK) {
        Fail("C_OpenSession", rv);
        return;
    }
    // The order is fixed: only the security officer may set the user PIN, and must log out before
    // the user can log in. The chain stops at the first failure with its code in rv.
    if ((rv = functions_->C_Login(session_, CKU_SO, Utf8(kSoPin), sizeof(kSoPin) - 1)) != CKR_OK ||
        (rv = functions_->C_InitPIN(session_, Utf8(kUserPin), sizeof(kUserPin) - 1)) != CKR_OK ||
        (rv = functions_->C_Logout(session_)) != CKR_OK ||
        (rv = functions_->C_Login(session_, CKU_USER, Utf8(kUserPin), sizeof(kUserPin) - 1)) != CKR_OK) {
        Fail("user PIN set-up", rv);
    }
}

SoftHsmToken::~SoftHsmToken() {
    if (initialised_) {
        functions_->C_Finalize(nullptr);
    }
    if (!folder_.empty()) {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::vector<CK_OBJECT_HANDLE> SoftHsmToken::Find(CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
    std::vector<CK_OBJECT_HANDLE> found;
    if (functions_->C_FindObjectsInit(session_, tmpl, count) != CKR_OK) {
        return found;
    }
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG got = 0;
    // Handles come one at a time; a successful call that yields none ends the search.
    while (functions_->C_FindObjects(session_, &handle, 1, &got) == CKR_OK && got == 1) {
        found.push_back(handle);
    }
    // A session allows one active search, so without this the next C_FindObjectsInit would fail.
    functions_->C_FindObjectsFinal(session_);
    return found;
}

std::vector<CK_OBJECT_HANDLE> SoftHsmToken::Objects(CK_OBJECT_CLASS objectClass) const {
    CK_ATTRIBUTE tmpl{CKA_CLASS, &objectClass, sizeof(objectClass)};
    return Find(&tmpl, 1);
}

// A search with an empty template matches every object the session can see.
size_t SoftHsmToken::ObjectCount() const { return Find(nullptr, 0).size(); }

std::vector<unsigned char> SoftHsmToken::Attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) const {
    // With a null pValue the first call only reports the length; the second fills a buffer of that
    // size.
    CK_ATTRIBUTE attr{type, nullptr, 0};
    if (functions_->C_GetAttributeValue(session_, handle, &attr, 1) != CKR_OK ||
        attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return {};
    }
    std::vector<unsigned char> value(attr.ulValueLen);
    attr.pValue = value.data();
    if (functions_->C_GetAttributeValue(session_, handle, &attr, 1) != CKR_OK) {
        return {};
    }
    return value;
}

std::vector<std::vector<unsigned char>> SoftHsmToken::CertificateValues() const {
    std::vector<std::vector<unsigned char>> values;
    for (CK_OBJECT_HANDLE handle : Objects(CKO_CERTIFICATE)) {
        // A certificate whose value cannot be read still adds an empty entry, keeping one entry
        // per handle.
        values.push_back(Attribute(handle, CKA_VALUE));
    }
    return values;
}

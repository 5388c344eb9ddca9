// A freshly initialised SoftHSM2 token in a folder of its own (its
// configuration reaches the library through SOFTHSM2_CONF), with a
// read/write session on which the user is logged in. For tests of code
// that works on a token through a PKCS#11 function list.
#ifndef TESTING_SOFTHSM_TOKEN_SOFTHSM_TOKEN_H
#define TESTING_SOFTHSM_TOKEN_SOFTHSM_TOKEN_H

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

class SoftHsmToken {
public:
    SoftHsmToken();
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // False (with the reason in Error()) when the token could not be made.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    CK_FUNCTION_LIST* Functions() const { return functions_; }
    CK_SESSION_HANDLE Session() const { return session_; }
    // A folder for the test's files, removed with the token.
    const std::string& Folder() const { return folder_; }

    // Handles of the token objects of a class.
    std::vector<CK_OBJECT_HANDLE> Objects(CK_OBJECT_CLASS objectClass) const;
    size_t ObjectCount() const;
    // An attribute's value; empty when it cannot be read.
    std::vector<unsigned char> Attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) const;
    // The CKA_VALUE of every certificate, as the object manager collects them.
    std::vector<std::vector<unsigned char>> CertificateValues() const;

private:
    bool Fail(const std::string& what, CK_RV rv);
    std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;

    std::string error_;
    std::string folder_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    bool initialised_ = false;
    CK_SESSION_HANDLE session_ = 0;
};

#endif  // TESTING_SOFTHSM_TOKEN_SOFTHSM_TOKEN_H

// Key import onto the token: the material of a new token key object is
// written into a card key file or secret-key slot, whose identifier the
// object then records in CKA_VENDOR_KEY_FID.
#pragma once

#include "alg/alg.h"

#include <memory>

class IToken;

class ImportKeyHard : public AlgImportKey {
public:
    explicit ImportKeyHard(IToken* token);
    ~ImportKeyHard() override;

    AlgOpKind GetOpKind() override { return AlgOpKind::ImportKey; }
    // CKR_ARGUMENTS_BAD without a mechanism or key, CKR_MECHANISM_INVALID
    // for another mechanism, CKR_VENDOR_NOT_SUPPORTED for a session object
    // or a class that is no key.
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    // A failed card write deletes the new key file and gives
    // CKR_DEVICE_ERROR; the object then has no CKA_VENDOR_KEY_FID.
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

private:
    CK_RV ImportRsaPublic(uint16_t fid);
    CK_RV ImportRsaPrivate(uint16_t fid);
    CK_RV ImportEcPublic(uint16_t fid);
    CK_RV ImportEcPrivate(uint16_t fid);

    IToken* token;
    std::shared_ptr<IObj> key;
};

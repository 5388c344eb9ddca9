// A token without a card, for tests: every card operation answers
// CKR_VENDOR_NOT_SUPPORTED (bools false, pointers NULL) except the mechanism
// table, which a test fills with AddMechanism.
#pragma once

#include "common/result_codes.h"
#include "common/token.h"

#include <cstring>

namespace testing_support {

// Lets code that needs an IToken run with no reader or card. Only the mechanism table and the
// algorithm factory carry state that a test can set; the remaining overrides ignore their
// arguments and leave output parameters untouched, so a caller must look at the result code before
// it reads any output.
class FakeToken : public IToken {
public:
    // One shared refusal code, which a test can compare against to tell that a call reached a card
    // operation of this fake.
    static constexpr CK_RV kNo = CKR_VENDOR_NOT_SUPPORTED;

    // Adding a type a second time replaces its info and does not lengthen the list.
    void AddMechanism(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info) {
        mechanisms_[type] = info;
    }
    // The pointer is only stored, never deleted here, so the test keeps ownership and must keep
    // the factory alive while the token is in use.
    void SetAlgFactory(AlgFactory* factory) { factory_ = factory; }

    // Follows the PKCS#11 two-call pattern. With three mechanisms, a null list sets count to 3; a
    // list with count 2 gets CKR_BUFFER_TOO_SMALL and count 3; a list with count 5 gets three
    // entries and count 3.
    CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override {
        // Checked first because each later path reads or writes through count.
        if (count == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        if (list == nullptr) {
            *count = mechanisms_.size();
            return CKR_OK;
        }
        // The list stays unwritten here, and the needed size goes back in count so that the caller
        // can allocate and try again.
        if (*count < mechanisms_.size()) {
            *count = mechanisms_.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        CK_ULONG i = 0;
        for (const auto& entry : mechanisms_) {
            // The index cannot pass the caller's buffer, since the size check above already
            // guaranteed room for the whole table.
            list[i++] = entry.first;
        }
        *count = i;
        return CKR_OK;
    }
    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* out) override {
        // The type is looked up before out is checked, so an unknown type with a null out answers
        // CKR_MECHANISM_INVALID, not CKR_ARGUMENTS_BAD.
        const auto it = mechanisms_.find(type);
        if (it == mechanisms_.end()) {
            return CKR_MECHANISM_INVALID;
        }
        if (out == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *out = it->second;
        return CKR_OK;
    }
    // Null until a test calls SetAlgFactory.
    AlgFactory* GetAlgFactory() override { return factory_; }

    bool IsCorrectStore(uint32_t, uint32_t) override { return false; }
    CK_RV BeginTransaction() override { return kNo; }
    CK_RV EndTransaction() override { return kNo; }
    CK_RV ClearCmapFile() override { return kNo; }
    // The buffer keeps its previous content, so a test must not take it for random data.
    CK_RV GenerateRandom(uint8_t*, uint32_t) override { return kNo; }
    CK_RV GetSerialNumber(uint8_t*) override { return kNo; }
    CK_RV InitToken(const FormatParams*) override { return kNo; }
    CK_RV GetCardMarker(uint8_t*) override { return kNo; }
    // No PIN is ever accepted, whatever its value, so a login that depends on this call cannot
    // succeed with this token.
    CK_RV VerifyPin(uint32_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV ResetPin(uint32_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
        return kNo;
    }
    CK_RV CreateRsaKeyFiles(uint16_t, uint16_t, uint32_t) override { return kNo; }
    CK_RV GenerateRsaKeyPair(uint16_t, uint16_t, uint32_t) override { return kNo; }
    CK_RV WriteRsaPublicKey(uint16_t, const std::vector<uint8_t>&,
                            const std::vector<uint8_t>&) override {
        return kNo;
    }
    CK_RV WriteRsaPrivateKey(uint16_t, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                             const std::vector<uint8_t>&, bool) override {
        return kNo;
    }
    CK_RV RsaSignWithCardHash(uint16_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                              CK_MECHANISM_TYPE) override {
        return kNo;
    }
    CK_RV RsaPrivateRaw(uint16_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) override {
        return kNo;
    }
    // The length arguments are not updated either, so asking for the sizes first yields no sizes.
    CK_RV ReadRsaPublicKey(uint16_t, uint8_t*, uint32_t*, uint8_t*, uint32_t*) override {
        return kNo;
    }
    CK_RV CreateEccKeyFiles(uint16_t, uint16_t, uint32_t) override { return kNo; }
    CK_RV GenerateEccKeyPair(uint16_t, uint16_t, uint32_t) override { return kNo; }
    CK_RV WriteEccPrivateKey(uint16_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV WriteEccPublicKey(uint16_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV ReadEccPublicKey(uint16_t, uint8_t*, uint32_t*, uint8_t*, uint32_t*) override {
        return kNo;
    }
    CK_RV EcdsaSign(uint16_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                    CK_MECHANISM_TYPE) override {
        return kNo;
    }
    CK_RV PrivateDecipherRef93(uint16_t, const uint8_t*, uint32_t, uint8_t*,
                               uint32_t*) override {
        return kNo;
    }
    // The symmetric operations from here on refuse in both directions, leaving output buffers and
    // IVs as they were.
    CK_RV AesEcbCrypt(uint8_t, const uint8_t*, uint8_t*, uint32_t, bool) override {
        return kNo;
    }
    CK_RV AesCbcEncrypt(uint8_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) override {
        return kNo;
    }
    CK_RV AesCbcDecrypt(uint8_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) override {
        return kNo;
    }
    CK_RV DesEcbCrypt(uint8_t, const uint8_t*, uint8_t*, uint32_t, bool) override {
        return kNo;
    }
    CK_RV DesCbcEncrypt(uint8_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) override {
        return kNo;
    }
    CK_RV DesCbcDecrypt(uint8_t, uint8_t*, const uint8_t*, uint8_t*, uint32_t) override {
        return kNo;
    }
    CK_RV WriteSecretKey(uint8_t, const uint8_t*, uint32_t) override { return kNo; }
    // Reads fail instead of returning zero bytes, so callers take their error path and not the one
    // for an empty file.
    CK_RV ReadBinary(uint16_t, uint8_t*, uint32_t, uint32_t) override { return kNo; }
    CK_RV UpdateBinary(uint16_t, uint32_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV SelectFileWithSize(uint16_t, uint32_t*) override { return kNo; }
    CK_RV SelectFile(uint16_t) override { return kNo; }
    CK_RV CreateBinaryFile(uint16_t, uint16_t, uint8_t, uint8_t, uint8_t) override {
        return kNo;
    }
    CK_RV DeleteFile(uint16_t) override { return kNo; }
    CK_RV Reserved48(void*, uint32_t, void*) override { return kNo; }
    CK_RV GetRsaSizeMask(uint8_t*) override { return kNo; }
    CK_RV GetSupportedAlgIds(uint32_t*, uint32_t*) override { return kNo; }
    // Independent of the mechanism table: a type added with AddMechanism is listed by
    // GetMechanismList and still answers false here.
    bool IsAlgSupported(CK_MECHANISM_TYPE) override { return false; }
    // This and the next three getters answer null, so code under test that uses a cache, file
    // system, store or auth manager must check the pointer first.
    IFileCache* GetFileCache() override { return nullptr; }
    IFileSystem* GetFileSystem() override { return nullptr; }
    IStore* GetStore() override { return nullptr; }
    IAuthManager* GetAuthManager() override { return nullptr; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO*) override { return kNo; }
    CK_RV SetLabel(const char*) override { return kNo; }
    CK_RV SetTokenFlags(uint32_t) override { return kNo; }
    CK_RV GetLoginTimeout(uint32_t*) override { return kNo; }
    CK_RV SetLoginTimeout(uint32_t) override { return kNo; }
    CK_RV RewritePin(uint32_t, uint32_t, uint32_t) override { return kNo; }

private:
    // Borrowed from the test, not owned.
    AlgFactory* factory_ = nullptr;
};

}  // namespace testing_support

// A reader device and a token of a test card model: the slot manager makes
// slots for them as for real cards, through the registered token creators.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "alg/alg_factory.h"
#include "common/auth_manager.h"
#include "common/token.h"
#include "reader/vl_dev.h"
#include "testing/fake_token.h"

namespace slot_test {

class TestAuth : public IAuthManager {
public:
    CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) override {
        *id = type == CKU_SO ? SO_PIN_ID : USER_PIN_ID;
        return CKR_OK;
    }
    CK_RV GetPinIdByRef(int32_t, uint32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetChallenge(uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV DiscardChallenge() override { return CKR_OK; }
    CK_RV Login(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV VerifyResponse(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    void Logout(uint32_t pinId) override {
        loggedOut.push_back(pinId);
        loggedIn.erase(pinId);
    }
    CK_RV ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
        return CKR_GENERAL_ERROR;
    }
    CK_RV InitPin(uint32_t, const uint8_t*, uint32_t) override { return CKR_GENERAL_ERROR; }
    CK_RV GetPinInfo(uint32_t id, PinInfo* out) override {
        *out = {2, loggedIn.count(id) != 0 ? 1u : 0u, 4, 16};
        return CKR_OK;
    }
    CK_RV GetMaxTries(uint32_t, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetTriesLeft(uint32_t, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV GetCachedPinKey(uint8_t*, int32_t*) override { return CKR_GENERAL_ERROR; }
    CK_RV RewritePin(uint32_t, uint32_t, uint32_t) override { return CKR_GENERAL_ERROR; }

    std::vector<uint32_t> loggedOut;
    std::set<uint32_t> loggedIn;  // PIN ids; set by tests
};

// Three mechanisms, an algorithm factory over itself; its storage lookup
// throws when a test asks for it.
class TestToken : public testing_support::FakeToken {
public:
    TestToken() : factory(this) {
        SetAlgFactory(&factory);
        AddMechanism(CKM_SHA256, {0, 0, CKF_DIGEST});
        AddMechanism(CKM_RSA_PKCS, {1024, 2048, CKF_SIGN});
        AddMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, CKF_GENERATE_KEY_PAIR});
    }
    CK_RV BeginTransaction() override { return CKR_OK; }
    CK_RV EndTransaction() override { return CKR_OK; }
    IAuthManager* GetAuthManager() override { return &auth; }
    IFileSystem* GetFileSystem() override {
        if (throwInStorage) throw std::runtime_error("injected");
        return FakeToken::GetFileSystem();
    }
    TestAuth auth;
    AlgFactory factory;
    static inline bool throwInStorage = false;
};

// A card in the reader of that name; cards of the same name are the same
// reader.
class TestDevice : public vl_dev_t {
public:
    explicit TestDevice(const std::string& name) : vl_dev_t(name) {}
    bool Accept(IToken* token) override {
        auto* mine = dynamic_cast<TestToken*>(token);
        if (mine == nullptr) return false;
        mine->SetDevice(this);
        return true;
    }
    bool IsSameDevice(const vl_dev_t* other) const override {
        return other != nullptr && other->NameRef() == NameRef();
    }
    DevResult BeginTransaction() override { return DEV_OK; }
    DevResult EndTransaction() override { return DEV_OK; }
    DevResult Transmit(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t*, uint8_t*,
                       uint8_t*) override {
        return DEV_ERROR;
    }
};

inline IToken* CreateTestToken(vl_dev_t* device) {
    if (device == nullptr) return nullptr;
    auto* token = new TestToken();
    if (device->Accept(token)) return token;
    delete token;
    return nullptr;
}

// Registers the test card model once per process.
inline void RegisterTestCards() {
    static const int registered = RegisterTokenCreator(&CreateTestToken);
    (void)registered;
}

}  // namespace slot_test

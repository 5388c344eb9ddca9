/*
 * Holds the part of a token that does not depend on the card model: the bound device, the stack of
 * borrowed devices, the cached PIN key and the default answers of optional operations. It also
 * keeps the list of creators. CreateTokenForDevice offers a device to them in the order of
 * registration, and the first one to return a token decides the model.
 */
#include "common/token.h"

#include "common/result_codes.h"
#include "reader/vl_dev.h"

#include <mbedtls/platform_util.h>

#include <array>
#include <cstring>

IToken::IToken() {
    // The array has no initialiser in the class, unlike the length and the device pointer.
    std::memset(cachedPinKey_, 0, sizeof(cachedPinKey_));
}

IToken::~IToken() {
    // A plain memset just before the object ends could be removed by the compiler; this call is
    // not.
    mbedtls_platform_zeroize(cachedPinKey_, sizeof(cachedPinKey_));
    cachedPinKeyLen_ = 0;
    delete boundDevice_;
    boundDevice_ = nullptr;
}

void IToken::SetDevice(vl_dev_t* device) {
    // Binding the same device again must do nothing, or the object would be deleted and its
    // pointer kept. NULL deletes the old device and leaves the token unbound.
    if (device == boundDevice_) return;
    delete boundDevice_;
    boundDevice_ = device;
}

bool IToken::IsBoundTo(vl_dev_t* device) const {
    // The devices are compared by what they stand for, not by pointer, so a second object for the
    // same device matches.
    return device != nullptr && boundDevice_ != nullptr && device->IsSameDevice(boundDevice_);
}

std::string IToken::GetReaderName() const {
    // Uses the bound device even while another one is pushed.
    return boundDevice_ != nullptr ? boundDevice_->NameRef() : std::string();
}

bool IToken::AttachDevice(pcsc_dev_t*) {
    return false;
}

CK_RV IToken::GetTokenFlags(uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV IToken::CopyCachedPinKey(uint8_t* out) {
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Copies only the cached length and leaves the rest of the output as it was. Without a cached
    // key nothing is copied and the answer is still CKR_OK.
    std::memcpy(out, cachedPinKey_, cachedPinKeyLen_);
    return CKR_OK;
}

CK_RV IToken::GetCachedPinKey(uint8_t* out, int32_t* len) {
    if (out == nullptr || len == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    std::memcpy(out, cachedPinKey_, cachedPinKeyLen_);
    *len = static_cast<int32_t>(cachedPinKeyLen_);
    return CKR_OK;
}

CK_RV IToken::SetCachedPinKey(const uint8_t* key, uint32_t len) {
    // A refused key leaves the old one in place, because the check comes before the wipe.
    if (len > TOKEN_PIN_KEY_LEN || (key == nullptr && len != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    // The whole buffer is wiped, so a shorter key leaves no rest of the old one: 8 bytes after 24
    // are followed by 16 zeros. A length of 0 just clears the cache.
    mbedtls_platform_zeroize(cachedPinKey_, sizeof(cachedPinKey_));
    cachedPinKeyLen_ = len;
    if (len != 0) {
        std::memcpy(cachedPinKey_, key, len);
    }
    return CKR_OK;
}

CK_RV IToken::Reserved24(uint16_t, void*, void*, void*, void*, bool) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV IToken::AllocKeyFID(uint32_t, uint32_t, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

bool IToken::IsLoggedIn() {
    return false;
}

CK_RV IToken::DigestOnCard(CK_MECHANISM_TYPE, const uint8_t*, uint32_t, uint8_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV IToken::Reserved66(void*, uint32_t) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV IToken::SendCommandED(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV IToken::ListFiles(std::vector<uint16_t>&) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

CK_RV IToken::GetFreeMemory(uint32_t*) {
    return CKR_VENDOR_NOT_SUPPORTED;
}

vl_dev_t* IToken::GetCurrentDevice() const {
    return deviceStack_.empty() ? boundDevice_ : deviceStack_.back();
}

int IToken::PushDevice(vl_dev_t* device) {
    deviceStack_.push_back(device);
    return 0;
}

vl_dev_t* IToken::PopDevice() {
    // The caller gets the borrowed device back and nothing is deleted; an empty stack gives NULL.
    if (deviceStack_.empty()) {
        return nullptr;
    }
    vl_dev_t* device = deviceStack_.back();
    deviceStack_.pop_back();
    return device;
}

int MaskedCompare(const uint8_t* a, const uint8_t* b, int len, const uint8_t* mask) {
    for (int i = 0; i < len; ++i) {
        // Only the masked bits count: 0x12 and 0x1F under the mask 0xF0 both give 0x10 and are
        // equal. The first differing byte decides the sign.
        const uint8_t x = a[i] & mask[i];
        const uint8_t y = b[i] & mask[i];
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

namespace {

struct TokenCreatorRegistry {
    std::array<TokenCreator, TOKEN_CREATOR_CAPACITY> creators{};
    uint32_t count = 0;
};

// Made on first use, so that the registrations of static initialisers do
// not depend on the order in which the source files are initialised.
TokenCreatorRegistry& Creators() {
    static TokenCreatorRegistry registry;
    return registry;
}

}  // namespace

int RegisterTokenCreator(TokenCreator fn) {
    TokenCreatorRegistry& registry = Creators();
    if (fn != nullptr && registry.count < TOKEN_CREATOR_CAPACITY) {
        registry.creators[registry.count++] = fn;
    }
    return 1;
}

IToken* CreateTokenForDevice(vl_dev_t* device) {
    const TokenCreatorRegistry& registry = Creators();
    for (uint32_t i = 0; i < registry.count; ++i) {
        if (registry.creators[i] == nullptr) {
            continue;
        }
        // A creator that returns NULL must leave the device alone, because the next one receives
        // the same pointer and the caller keeps it when all refuse.
        IToken* token = registry.creators[i](device);
        if (token != nullptr) {
            return token;
        }
    }
    return nullptr;
}

/*
 * Adds key objects to the selected key file and replaces the values of existing ones.
 * CreateKeyObject works on ctx.sel.keyFile, while WriteSecretKey looks its key up by id through
 * the context and needs no selected key file. WriteKeyValue uses P1 to choose between PINs and
 * secret keys. Access, format and memory are checked before anything is stored.
 */
#include "vcard/key_commands.h"

#include "vcard/pin_commands.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kWritePinP1 = 0x04;
constexpr uint8_t kWriteSecretP1 = 0x05;
constexpr uint8_t kSecretKeyFormat = 0x00;  // first data byte of WRITE SECRET KEY
constexpr uint8_t kAesSlotBit = 0x10;
constexpr size_t kDesKeyLen = 8;
constexpr size_t kDes2KeyLen = 16;
constexpr size_t kDes3KeyLen = 24;
constexpr size_t kAes128KeyLen = 16;
constexpr size_t kAes192KeyLen = 24;
constexpr size_t kAes256KeyLen = 32;

}  // namespace

Response CreateKeyObject(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    // At least one value byte must follow the header, so a header alone is refused.
    if (cmd.data.size() <= kKeyObjectHeaderLen) return Response::Status(sw::kWrongLength);
    FileNode* kf = ctx.sel.keyFile;
    if (kf == nullptr) return Response::Status(sw::kNoCurrentEf);
    if (!ctx.security.Allows(kf->access[kAcKeyFileAdd])) return Response::Status(sw::kSecurityNotSatisfied);
    const size_t valueLen = cmd.data.size() - kKeyObjectHeaderLen;
    if (uint16_t s = ValidateKeyObject(cmd.data.data(), cmd.data.data() + kKeyObjectHeaderLen, valueLen);
        s != sw::kOk) {
        return Response::Status(s);
    }
    KeyObject ko;
    std::copy(cmd.data.begin(), cmd.data.begin() + kKeyObjectHeaderLen, ko.header.begin());
    ko.value.assign(cmd.data.begin() + kKeyObjectHeaderLen, cmd.data.end());
    // A slot can be filled only once here; an existing secret key gets a new value through
    // WriteSecretKey instead.
    for (const auto& k : kf->keys) {
        if (k.SameSlot(ko)) return Response::Status(sw::kConditionsNotSatisfied);
    }
    // The key file's size field is its capacity in key objects.
    if (kf->keys.size() >= kf->sizeField || !ctx.fs.Fits(ko.StorageSize())) {
        // Both limits give the same status: a full key file, even if memory is left, and a full
        // card. A capacity of 0 admits no key.
        return Response::Status(sw::kMemoryFull);
    }
    kf->keys.push_back(std::move(ko));
    return Response::Status(sw::kOk);
}


// The key id chooses the cipher family and the length the variant. With 16 bytes, id 0x11 means
// AES and id 0x01 triple DES. The output is set even when the length is wrong, so only a true
// result makes it usable.
bool SlotCipher(uint8_t keyId, size_t len, SymCipher* out) {
    if ((keyId & kAesSlotBit) != 0) {
        *out = SymCipher::kAes;
        return len == kAes128KeyLen || len == kAes192KeyLen || len == kAes256KeyLen;
    }
    if (len == kDesKeyLen) {
        *out = SymCipher::kDes;
        return true;
    }
    *out = SymCipher::kDes3;
    return len == kDes2KeyLen || len == kDes3KeyLen;
}

Response WriteSecretKey(CardContext& ctx, const Command& cmd) {
    if (cmd.data.size() < 2) return Response::Status(sw::kWrongLength);
    KeyObject* slot = ctx.FindKeyUpwards(KeyObjectType::kSecret, cmd.p2);
    if (slot == nullptr) return Response::Status(sw::kRefDataNotFound);
    // The condition comes from the key object's own header, not from the key file around it.
    if (!ctx.security.Allows(slot->header[kKoChangeAc])) return Response::Status(sw::kSecurityNotSatisfied);
    // The first data byte is the format, so it does not count towards the key length.
    const size_t len = cmd.data.size() - 1;
    SymCipher cipher;
    if (cmd.data[0] != kSecretKeyFormat || !SlotCipher(cmd.p2, len, &cipher)) {
        return Response::Status(sw::kWrongData);
    }
    // The old value is already counted as used, so only growth has to fit: going from 16 to 24
    // bytes needs 8 more, and a shorter key needs none.
    if (!ctx.fs.Fits(len > slot->value.size() ? len - slot->value.size() : 0)) {
        return Response::Status(sw::kMemoryFull);
    }
    // Only the value changes; the header with the key's id and access conditions stays.
    slot->value.assign(cmd.data.begin() + 1, cmd.data.end());
    return Response::Status(sw::kOk);
}

Response WriteKeyValue(CardContext& ctx, const Command& cmd) {
    switch (cmd.p1) {
    case kWritePinP1:
        return WritePin(ctx, cmd);
    case kWriteSecretP1:
        return WriteSecretKey(ctx, cmd);
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

}  // namespace vcard

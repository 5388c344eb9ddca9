#include "vcard/key_commands.h"

#include "vcard/status_words.h"

namespace vcard {

Response CreateKeyObject(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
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
    for (const auto& k : kf->keys) {
        if (k.SameSlot(ko)) return Response::Status(sw::kConditionsNotSatisfied);
    }
    // The key file's size field is its capacity in key objects.
    if (kf->keys.size() >= kf->sizeField || !ctx.fs.Fits(ko.StorageSize())) {
        return Response::Status(sw::kMemoryFull);
    }
    kf->keys.push_back(std::move(ko));
    return Response::Status(sw::kOk);
}

}  // namespace vcard

/*
 * Issues random challenges, checks PIN proofs against them and replaces PIN values. GetChallenge
 * leaves the start of its answer in the card context; VerifyPin encrypts it with triple-DES under
 * the stored PIN value and compares the result with the eight bytes sent by the host. A challenge
 * serves one proof at most, so the host must fetch a new one before it tries again. The try
 * counter lives in the header of the key object, where VerifyPin and WritePin change it.
 */
#include "vcard/pin_commands.h"

#include <sys/random.h>

#include "vcard/cipher.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kProofP1 = 0x01;
constexpr uint8_t kSpecificRef = 0x80;  // P2 bit: reference local to the DF
constexpr uint8_t kRefMask = 0x7F;
constexpr size_t kProofLen = 8;
constexpr uint32_t kChallengeShort = 8;
constexpr uint32_t kChallengeLong = 16;
constexpr uint8_t kWritePinP1 = 0x04;

Response TriesStatus(const KeyObject& pin) {
    const uint8_t left = pin.TriesLeft();
    if (left == 0) return Response::Status(sw::kAuthBlocked);
    return Response::Status(static_cast<uint16_t>(sw::kTriesLeftBase | left));
}

}  // namespace

Response GetChallenge(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (!cmd.data.empty() || !cmd.hasLe || (cmd.le != kChallengeShort && cmd.le != kChallengeLong)) {
        return Response::Status(sw::kWrongLength);
    }
    std::vector<uint8_t> out(cmd.le);
    size_t got = 0;
    while (got < out.size()) {
        // getrandom may deliver fewer bytes than asked, so the loop continues at the first
        // unfilled byte. On failure the command ends with the earlier challenge untouched.
        const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n <= 0) return Response::Status(sw::kConditionsNotSatisfied);
        got += static_cast<size_t>(n);
    }
    // The context keeps kChallengeLen bytes from the front, whichever of the two lengths the host
    // asked for.
    std::copy(out.begin(), out.begin() + kChallengeLen, ctx.challenge.begin());
    ctx.hasChallenge = true;
    return Response::Ok(std::move(out));
}

Response VerifyPin(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != kProofP1 || (cmd.p2 & kSpecificRef) == 0) return Response::Status(sw::kWrongP1P2);
    const uint8_t ref = cmd.p2 & kRefMask;
    KeyObject* pin = ctx.FindKeyUpwards(KeyObjectType::kPin, ref);
    if (pin == nullptr) return Response::Status(sw::kRefDataNotFound);
    if (cmd.data.empty()) return TriesStatus(*pin);  // try query: nothing changes
    if (cmd.data.size() != kProofLen) return Response::Status(sw::kWrongLength);
    // This must be asked before the Clear below, which drops the state the condition may depend
    // on.
    if (!ctx.security.Allows(pin->header[kKoUseAc])) return Response::Status(sw::kSecurityNotSatisfied);
    // Without this test a counter of 0 would be decremented further down and stored as 15, the low
    // four bits of 255.
    if (pin->TriesLeft() == 0) return Response::Status(sw::kAuthBlocked);
    if (!ctx.hasChallenge) return Response::Status(sw::kConditionsNotSatisfied);
    // Every proof starts from a clean security state and uses up the
    // challenge, whatever its outcome.
    ctx.security.Clear();
    ctx.hasChallenge = false;
    uint8_t expected[kProofLen];
    static const uint8_t kZeroIv[8] = {};
    const bool computed =
        Des3CbcEncrypt(pin->value.data(), pin->value.size(), kZeroIv, ctx.challenge.data(), kProofLen, expected);
    ctx.challenge.fill(0);
    // A failed computation costs no try, but the challenge and the security state are already
    // gone.
    if (!computed) return Response::Status(sw::kRefDataUnusable);
    if (ConstantTimeEqual(expected, cmd.data.data(), kProofLen)) {
        // Example: a counter byte of 0x31 becomes 0x33 after a good proof and 0x30, which is
        // blocked, after a bad one.
        pin->SetTriesLeft(pin->MaxTries());
        ctx.security.SetVerified(ref);
        ctx.security.SetPersonalising(false);
        return Response::Status(sw::kOk);
    }
    const uint8_t left = static_cast<uint8_t>(pin->TriesLeft() - 1);
    pin->SetTriesLeft(left);
    return Response::Status(static_cast<uint16_t>(sw::kTriesLeftBase | left));
}

Response WritePin(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != kWritePinP1) return Response::Status(sw::kWrongP1P2);
    // The first byte is the new counter byte; at least one byte of value must follow.
    if (cmd.data.size() < 2) return Response::Status(sw::kWrongLength);
    KeyObject* pin = ctx.FindKeyUpwards(KeyObjectType::kPin, cmd.p2);
    if (pin == nullptr) return Response::Status(sw::kRefDataNotFound);
    if (!ctx.security.Allows(pin->header[kKoChangeAc])) return Response::Status(sw::kSecurityNotSatisfied);
    const size_t valueLen = cmd.data.size() - 1;
    if (ValidateKeyObject(pin->header.data(), cmd.data.data() + 1, valueLen) != sw::kOk) {
        return Response::Status(sw::kWrongData);
    }
    // Only growth counts against the memory: going from 16 to 24 bytes needs 8 more, going back
    // needs 0. The comparison keeps the unsigned subtraction from wrapping.
    if (!ctx.fs.Fits(valueLen > pin->value.size() ? valueLen - pin->value.size() : 0)) {
        return Response::Status(sw::kMemoryFull);
    }
    pin->value.assign(cmd.data.begin() + 1, cmd.data.end());
    pin->header[kKoCounters] = cmd.data[0];
    return Response::Status(sw::kOk);
}

}  // namespace vcard

#include "vcard/sm_commands.h"

#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kExtAuthP1 = 0x03;

}  // namespace

Response InitializeUpdate(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (cmd.data.size() != kHostChallengeLen) return Response::Status(sw::kWrongLength);
    if (ctx.knobs.refuseInitializeUpdate > 0) {
        // An injected refusal: the card carries on without secure messaging.
        --ctx.knobs.refuseInitializeUpdate;
        ctx.smSuspended = true;
        ctx.sm.Close();
        return Response::Status(sw::kConditionsNotSatisfied);
    }
    if (ctx.settings.profile == SmProfile::kPlain) {
        ctx.sm.Close();
        return Response::Status(sw::kConditionsNotSatisfied);
    }
    const KeyObject* enc = nullptr;
    const KeyObject* mac = nullptr;
    const uint8_t* encKey = ctx.settings.factoryEncKey.data();
    const uint8_t* macKey = ctx.settings.factoryMacKey.data();
    if (ctx.FindSmKeys(&enc, &mac)) {
        encKey = enc->value.data();
        macKey = mac->value.data();
    }
    std::vector<uint8_t> answer;
    const uint16_t s =
        ctx.sm.InitializeUpdate(ctx.Cipher(), encKey, macKey, cmd.data.data(), ctx.serial.data(), &answer);
    if (s != sw::kOk) return Response::Status(s);
    ctx.smSuspended = false;
    return Response::Ok(std::move(answer));
}

Response ExternalAuthenticate(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != kExtAuthP1 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    // A card without secure messaging takes the second step as a no-op.
    if (!ctx.SmAvailable()) return Response::Status(sw::kOk);
    const uint8_t header[5] = {cmd.cla, cmd.ins, cmd.p1, cmd.p2, static_cast<uint8_t>(cmd.data.size())};
    return Response::Status(ctx.sm.ExternalAuthenticate(header, cmd.data.data(), cmd.data.size()));
}

Response GetResponse(CardContext& /*ctx*/, const Command& /*cmd*/) {
    // Every answer is given whole, so nothing is ever left to fetch.
    return Response::Status(sw::kConditionsNotSatisfied);
}

}  // namespace vcard

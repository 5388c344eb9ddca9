// Host time of one on-token RSA-2048 signature (CKM_SHA256_RSA_PKCS, hashed
// on the host) against the in-process virtual card, the card's own work
// taken out. Run in a private IPC namespace:
//   testing/sandbox.sh build/bench/csp11_bench_card
#include "alg/alg_factory.h"
#include "common/objects/obj_attr.h"
#include "common/product_config.h"
#include "common/token/module_settings.h"
#include "common/token/token_wren.h"
#include "reader/pcsc_dev.h"
#include "vcard/card.h"
#include "vcard/card_endpoint.h"
#include "vcard/transport/pcsc_standin.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kReader = "Virtual Wren Reader 00";
// Must agree with the bytes 0xA0, 0x20 in PrepareCard's commands; the key object refers to the
// card's key by this number.
constexpr uint16_t kPrv = 0xA020;
constexpr uint16_t kPub = 0x8000;

// Forwards to the card and adds up the time the card spends.
class TimedCard : public vcard::CardEndpoint {
public:
    explicit TimedCard(std::shared_ptr<vcard::Card> card) : card_(std::move(card)) {}
    Bytes Atr() const override { return card_->Atr(); }
    void PowerOn() override { card_->PowerOn(); }
    void PowerOff() override { card_->PowerOff(); }
    void Reset() override { card_->Reset(); }
    // Only this call is timed; power and reset calls are forwarded without adding to cardTime.
    Bytes Transmit(const Bytes& apdu) override {
        const auto start = Clock::now();
        Bytes answer = card_->Transmit(apdu);
        cardTime += Clock::now() - start;
        return answer;
    }
    Clock::duration cardTime{};

private:
    std::shared_ptr<vcard::Card> card_;
};

// Succeeds if the first of the two trailing status bytes is 0x90; the second is not looked at. An
// answer shorter than two bytes fails. On success data receives the answer without its status, so
// 258 bytes become 256; on failure it is left as it was.
bool Ok(vcard::Card& card, const Bytes& apdu, Bytes* data = nullptr) {
    const Bytes a = card.Transmit(apdu);
    if (a.size() < 2 || a[a.size() - 2] != 0x90) return false;
    if (data != nullptr) data->assign(a.begin(), a.end() - 2);
    return true;
}

// MF with the module's marker, the application DF and an RSA-2048 pair
// usable without a PIN; the modulus into n.
bool PrepareCard(vcard::Card& card, Bytes* n) {
    const uint8_t* m = GetProductConfig().CARD_MARKER;
    const std::vector<Bytes> apdus = {
        {0x00, 0xE0, 0x00, 0x00, 0x14, 0x62, 0x12, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x3F,
         0x00, 0x86, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x80, 0x02, 0x00, 0x0F, 0x82, 0x02, 0x01,
         0x00, 0x83, 0x02, 0x2F, 0x01, 0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF,
         0xFF},
        {0x00, 0xD6, 0x00, 0x0B, 0x04, m[0], m[1], m[2], m[3]},
        {0x00, 0xE0, 0x00, 0x00, 0x14, 0x62, 0x12, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0x7A,
         0x31, 0x86, 0x08, 0x90, 0x90, 0xFF, 0x90, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x82, 0x02, 0x12, 0x00, 0x83, 0x02, 0x80,
         0x00, 0x85, 0x02, 0x08, 0x00, 0x86, 0x08, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xFF, 0xFF,
         0xFF},
        {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x82, 0x02, 0x11, 0x00, 0x83, 0x02, 0xA0,
         0x20, 0x85, 0x02, 0x08, 0x00, 0x86, 0x08, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xFF, 0xFF,
         0xFF},
        {0x00, 0x46, 0x00, 0x00, 0x07, 0x01, 0x08, 0x00, 0xA0, 0x20, 0x80, 0x00},
    };
    // Sent in order, stopping at the first refusal, because later commands depend on what earlier
    // ones created: the last one names both key files.
    for (const Bytes& apdu : apdus) {
        if (!Ok(card, apdu)) return false;
    }
    Bytes pub;
    if (!Ok(card, {0x80, 0xB4, 0x00, 0x00, 0x02, 0x80, 0x00, 0x00}, &pub) || pub.size() < 2) {
        return false;
    }
    // The second byte gives the length of a field ahead of the modulus, and six more bytes are
    // skipped with it. With a value of 3 the modulus starts at offset 9, so an answer of 265 bytes
    // leaves the required 256. The size check keeps the start iterator within the answer.
    const size_t e = pub[1];
    if (pub.size() < e + 6) return false;
    n->assign(pub.begin() + static_cast<long>(e) + 6, pub.end());
    return n->size() == 256;
}

void BM_OnTokenRsa2048SignHostTime(benchmark::State& state) {
    // The final 0 keeps a settings path that is already in the environment.
    setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
    vcard::pcsc_standin::Reset();
    auto card = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile(
        state.range(0) != 0 ? "aes" : "plain"));
    Bytes modulus;
    if (!PrepareCard(*card, &modulus)) {
        state.SkipWithError("card set-up failed");
        return;
    }
    // Wrapped only after PrepareCard, which talks to the card directly, so key generation never
    // enters cardTime.
    auto timed = std::make_shared<TimedCard>(card);
    vcard::pcsc_standin::AddReader(kReader);
    vcard::pcsc_standin::InsertCard(kReader, timed);
    const Bytes atr = card->Atr();
    IToken* token = CreateTokenForDevice(new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0));
    if (token == nullptr) {
        state.SkipWithError("token refused the card");
        return;
    }
    // Frees the token on the early returns as well.
    std::unique_ptr<IToken> owner(token);

    auto key = std::make_shared<IObj>();
    const CK_ULONG cls = CKO_PRIVATE_KEY;
    const CK_ULONG type = CKK_RSA;
    // The object gets no private exponent, only the file number and the public modulus; the
    // private key stays on the card.
    const CK_ULONG fid = kPrv;
    const CK_BBOOL yes = CK_TRUE;
    SetAttrUlong(key.get(), CKA_CLASS, &cls);
    SetAttrUlong(key.get(), CKA_KEY_TYPE, &type);
    SetAttrUlong(key.get(), CKA_VENDOR_KEY_FID, &fid);
    SetAttrBool(key.get(), CKA_TOKEN, &yes);
    key->SetAttribute(CKA_MODULUS, modulus.data(), static_cast<uint32_t>(modulus.size()));

    const Bytes msg(1000, 0x5A);
    Bytes sig(256);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    // One signature first: session set-up is not part of the measure.
    {
        // The caller owns the algorithm object. It starts as null so that the delete on the
        // failure path is harmless if none was created.
        Alg* alg = nullptr;
        uint32_t len = 256;
        if (token->GetAlgFactory()->CreateSign(&mech, key, &alg) != CKR_OK ||
            alg->Execute(msg.data(), 1000, sig.data(), &len) != CKR_OK) {
            delete alg;
            state.SkipWithError("signing failed");
            return;
        }
        delete alg;
    }
    // Cleared after the first signature, so that cardTime and total cover the same signatures and
    // can be subtracted.
    timed->cardTime = {};
    Clock::duration total{};
    for (auto _ : state) {
        // The span includes creating and deleting the algorithm object, as each signature needs a
        // new one.
        const auto start = Clock::now();
        Alg* alg = nullptr;
        uint32_t len = 256;
        token->GetAlgFactory()->CreateSign(&mech, key, &alg);
        const CK_RV rv = alg->Execute(msg.data(), 1000, sig.data(), &len);
        delete alg;
        total += Clock::now() - start;
        if (rv != CKR_OK) {
            state.SkipWithError("signing failed");
            break;
        }
    }
    const double iters = static_cast<double>(state.iterations());
    const auto us = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    // For example, 10 signatures with a total of 5000 us, of which 4000 us in the card, give
    // host_us 100 and card_us 400.
    state.counters["host_us"] = us(total - timed->cardTime) / iters;
    state.counters["card_us"] = us(timed->cardTime) / iters;
    // The token goes first, while its reader still exists; left to the end of the scope, it would
    // be destroyed after the Reset.
    owner.reset();
    vcard::pcsc_standin::Reset();
}
// Argument: 0 plain card, 1 card with AES secure messaging.
BENCHMARK(BM_OnTokenRsa2048SignHostTime)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

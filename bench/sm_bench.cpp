// Host cost of one command exchange: the plain encoding and answer copy
// against the secure-messaging wrap of the command and unwrap of its answer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/token/apdu.h"
#include "common/token/secure_messaging.h"

namespace {

// The keys and the counter are fixed patterns, so the session CardAnswer builds and the one the
// benchmark runs hold the same bytes. With differing values the prepared answer's MAC would not
// match what SmUnprotectResponse expects.
void FillSession(SmSession& sm, uint8_t mode) {
    sm.mode = mode;
    for (uint32_t i = 0; i < SM_KEY_LEN; ++i) {
        sm.encKey[i] = static_cast<uint8_t>(0x10 + i);
        sm.macKey[i] = static_cast<uint8_t>(0x60 + i);
        sm.ssc[i] = static_cast<uint8_t>(0xA0 + i);
    }
}

// The card's answer carrying len data bytes, MACed for the counter two
// steps on (one for the command, one for the answer).
std::vector<uint8_t> CardAnswer(uint8_t mode, uint32_t len) {
    SmSession card;
    FillSession(card, mode);
    const uint32_t bs = SmBlockSize(mode);
    std::vector<uint8_t> plain(len, 0x5A);
    // The pad byte goes in even when the data already fills whole blocks, so the padding can be
    // told from the data. With 16-byte AES blocks, 32 data bytes become 48 and 239 become 240.
    plain.push_back(SM_PAD_BYTE);
    while (plain.size() % bs != 0) plain.push_back(0);
    std::vector<uint8_t> crypt(plain.size());
    const uint8_t iv0[16] = {};
    if (mode == SM_MODE_AES) {
        HostAesCbcEncrypt(card.encKey, SM_KEY_LEN, iv0, plain.data(),
                          static_cast<uint32_t>(plain.size()), crypt.data());
    } else {
        Host3DesCbcEncrypt(card.encKey, SM_KEY_LEN, iv0, plain.data(),
                           static_cast<uint32_t>(plain.size()), crypt.data());
    }
    std::vector<uint8_t> answer = {SM_TAG_CRYPTOGRAM};
    // The object's length counts the padding indicator as well. A 48-byte cryptogram gives 49,
    // written as one byte; 240 gives 241, which needs the 0x81 prefix. This form ends at 255, so
    // with AES 239 data bytes are the most it can carry.
    const uint32_t l = static_cast<uint32_t>(crypt.size()) + 1;
    if (l >= 0x80) answer.push_back(0x81);
    answer.push_back(static_cast<uint8_t>(l));
    answer.push_back(SM_PADDING_INDICATOR);
    answer.insert(answer.end(), crypt.begin(), crypt.end());
    answer.insert(answer.end(), {SM_TAG_STATUS, 0x02, 0x90, 0x00});
    // The MAC covers the cryptogram and the status object. Only this copy is padded, and the
    // answer itself goes out without these bytes. For 32 data bytes under AES that is 55 bytes
    // padded to 64.
    std::vector<uint8_t> macInput = answer;
    macInput.push_back(SM_PAD_BYTE);
    while (macInput.size() % bs != 0) macInput.push_back(0);
    SmIncrementSsc(card);
    SmIncrementSsc(card);
    uint8_t mac[SM_MAC_LEN];
    SmComputeMac(card, macInput.data(), static_cast<uint32_t>(macInput.size()), mac);
    answer.insert(answer.end(), {SM_TAG_MAC, SM_MAC_LEN});
    answer.insert(answer.end(), mac, mac + SM_MAC_LEN);
    return answer;
}

// Args: mode (0 plain, 1 AES, 2 DES), command data length, answer length.
void BM_CommandExchange(benchmark::State& state) {
    const uint8_t mode = static_cast<uint8_t>(state.range(0));
    const uint32_t dataLen = static_cast<uint32_t>(state.range(1));
    const uint32_t answerLen = static_cast<uint32_t>(state.range(2));
    const std::vector<uint8_t> data(dataLen, 0x33);
    const ApduCommand cmd(0x00, 0xD6, 0x00, 0x00, static_cast<int32_t>(dataLen), data.data(),
                          static_cast<int32_t>(answerLen));
    SmSession sm;
    FillSession(sm, mode == 0 ? SM_MODE_AES : mode);
    uint8_t ssc0[SM_SSC_LEN];
    std::memcpy(ssc0, sm.ssc, sizeof(ssc0));
    const std::vector<uint8_t> plainAnswer(answerLen, 0x5A);
    // Built before the loop, so the card's side of the work stays out of the measured time.
    const std::vector<uint8_t> wrapped = mode == 0 ? plainAnswer : CardAnswer(mode, answerLen);
    std::vector<uint8_t> encoded(APDU_BUFFER_SIZE);
    std::vector<uint8_t> out(APDU_BUFFER_SIZE);

    for (auto _ : state) {
        encoded[0] = static_cast<uint8_t>(mode == 0 ? 0x00 : CLA_SM_PROTECTED);
        encoded[1] = 0xD6;
        encoded[2] = encoded[3] = 0;
        // Both lengths are passed by address, so each pass sets them back to the full buffer size
        // instead of carrying over the last result.
        uint32_t encodedLen = APDU_BUFFER_SIZE;
        uint32_t outLen = APDU_BUFFER_SIZE;
        CK_RV rv;
        if (mode == 0) {
            rv = SerializePlainApdu(cmd, encoded.data(), &encodedLen);
            std::memcpy(out.data(), plainAnswer.data(), plainAnswer.size());
        } else {
            // The prepared answer is valid for one counter value only, two steps after ssc0.
            // Without this reset the second pass would run on an advanced counter and the answer's
            // MAC would fail.
            std::memcpy(sm.ssc, ssc0, sizeof(ssc0));
            rv = SmProtectCommand(sm, cmd, true, encoded.data(), &encodedLen);
            if (rv == CKR_OK) {
                rv = SmUnprotectResponse(sm, wrapped.data(), static_cast<uint32_t>(wrapped.size()),
                                         out.data(), &outLen);
            }
        }
        if (rv != CKR_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_CommandExchange)
    ->ArgNames({"mode", "data", "answer"})
    ->Args({0, 16, 32})
    ->Args({1, 16, 32})
    ->Args({2, 16, 32})
    ->Args({0, 239, 0})
    ->Args({1, 239, 16})
    ->Args({2, 239, 16})
    ->Args({1, 0, 239})
    ->Args({2, 0, 239});

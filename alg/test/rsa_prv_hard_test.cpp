// Raw RSA with a key on the card, over a card that leaves out the leading
// zero bytes of its results: every raw output is still k bytes.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "alg/rsa_prv_hard.h"
#include "alg/test/key_template.h"
#include "common/token/token_wren.h"

namespace {

using alg_test::Bytes;
using alg_test::KeyTemplate;

constexpr uint32_t kK = 128;

// Answers the block it is given, without its leading zero bytes.
class ShortAnswerToken : public CTokenWren {
public:
    CK_RV RsaPrivateRaw(uint16_t, const uint8_t* in, uint32_t inLen, uint8_t* out,
                        uint32_t* outLen) override {
        uint32_t skip = 0;
        while (skip < inLen && in[skip] == 0) ++skip;
        if (*outLen < inLen - skip) return CKR_VENDOR_BUFFER_TOO_SMALL;
        std::memcpy(out, in + skip, inLen - skip);
        *outLen = inLen - skip;
        return CKR_OK;
    }
};

std::shared_ptr<IObj> CardKey() {
    Bytes modulus(kK, 0xFF);
    return KeyTemplate()
        .Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, true)
        .Bytes(CKA_MODULUS, modulus)
        .Ulong(CKA_VENDOR_KEY_FID, 0xA100)
        .Make();
}

TEST(RsaRawOnCard, ShortCardAnswersAreLeftPadded) {
    ShortAnswerToken token;
    Bytes block(kK, 0x00);
    block[3] = 0x80;
    block[kK - 1] = 0x01;
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    struct Case {
        const char* name;
        std::unique_ptr<AlgMultiPart> alg;
    };
    Case cases[] = {
        {"decrypt", std::make_unique<RSAX509PrvHardDecrypt>(&token)},
        {"sign", std::make_unique<RSAX509PrvHardSign>(&token)},
    };
    for (Case& c : cases) {
        ASSERT_EQ(CKR_OK, c.alg->Init(&raw, CardKey())) << c.name;
        uint32_t len = 0;
        ASSERT_EQ(CKR_OK, c.alg->Execute(block.data(), kK, nullptr, &len)) << c.name;
        EXPECT_EQ(kK, len) << c.name;
        Bytes out(kK, 0xEE);
        len = kK;
        ASSERT_EQ(CKR_OK, c.alg->Execute(block.data(), kK, out.data(), &len)) << c.name;
        EXPECT_EQ(kK, len) << c.name;
        EXPECT_EQ(block, out) << c.name;
    }
}

}  // namespace

/*
 * Parses the algorithm list a card reports and merges it with built-in rows into one mechanism
 * table. The merge walks the general, RSA and EC rows in turn, adjusts each from the first record
 * of its type and inserts it; after that the records are inserted themselves. Insertion never
 * replaces an entry, so this order decides which source wins: an adjusted built-in row beats the
 * raw record. A last step, after all inserts, narrows one RSA mechanism to the key sizes it can
 * work with.
 */
#include "common/token/mechanism_table.h"

#include <initializer_list>

namespace {

constexpr CK_FLAGS ENC_DEC = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS SIGN_VERIFY = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS RSA_ALL = ENC_DEC | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                             CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS EC_KEY_GEN_EXTRA =
    CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// Key sizes of the size-mask bits, lowest bit first.
constexpr CK_ULONG RSA_SIZES[] = {512, 768, 1024, 2048};
constexpr CK_ULONG EC_SIZES[] = {192, 256, 384, 512};
constexpr size_t SIZE_BITS = 4;
constexpr uint8_t SIZE_MASK_BYTE = 0xFF;
// RSA keys below this size cannot carry a SHA-512 DigestInfo.
constexpr CK_ULONG SHA512_RSA_MIN = 1024;

const CardAlgorithmRecord* FindRecord(const std::vector<CardAlgorithmRecord>& records,
                                      CK_MECHANISM_TYPE type) {
    for (const CardAlgorithmRecord& r : records) {
        if (r.id == type) return &r;
    }
    return nullptr;
}

// min and max from the lowest and highest size bit set; unchanged when none.
void ApplySizeMask(uint8_t mask, const CK_ULONG (&sizes)[SIZE_BITS], MechanismRow& row) {
    // Bit 0 stands for the first size, so mask 0x0C on the RSA sizes gives 1024 to 2048. Gaps are
    // lost: 0x05 gives 512 to 1024 with nothing to show that 768 is missing.
    bool any = false;
    for (size_t i = 0; i < SIZE_BITS; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        if (!any) row.min = sizes[i];
        row.max = sizes[i];
        any = true;
    }
}

void Insert(MechanismTable& t, CK_MECHANISM_TYPE type, const MechanismRow& row) {
    t.entries.emplace(type, CK_MECHANISM_INFO{row.min, row.max, row.flags});
}

uint32_t Be32(const uint8_t* p) {
    // Each shifted byte is widened first, because a byte promoted to a signed int could overflow
    // when shifted by 24.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

const MechanismRow DefaultMechanismTable::kGeneral[kGeneralCount] = {
    {CKM_RC4, 8, 2048, ENC_DEC},
    {CKM_RC2_ECB, 8, 1024, ENC_DEC},
    {CKM_RC2_CBC, 8, 1024, ENC_DEC},
    {CKM_RC2_CBC_PAD, 8, 1024, ENC_DEC},
    {CKM_AES_ECB, 128, 256, ENC_DEC},
    {CKM_AES_CBC, 128, 256, ENC_DEC},
    {CKM_AES_CBC_PAD, 128, 256, ENC_DEC},
    {CKM_DES_ECB, 64, 64, ENC_DEC},
    {CKM_DES_CBC, 64, 64, ENC_DEC},
    {CKM_DES_CBC_PAD, 64, 64, ENC_DEC},
    {CKM_DES3_ECB, 128, 192, ENC_DEC},
    {CKM_DES3_CBC, 128, 192, ENC_DEC},
    {CKM_DES3_CBC_PAD, 128, 192, ENC_DEC},
    {CKM_MD2, 0, 0, CKF_DIGEST},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA224, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
    {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_DES_KEY_GEN, 56, 56, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 112, 112, CKF_GENERATE},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_DH_PKCS_KEY_PAIR_GEN, 128, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_DH_PKCS_DERIVE, 128, 2048, CKF_DERIVE},
    {CKM_SHA_1_HMAC, 8, 2048, SIGN_VERIFY},
    {CKM_RSA_PKCS_OAEP, 1024, 2048, ENC_DEC},
    {CKM_RSA_PKCS_PSS, 1024, 2048, SIGN_VERIFY},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 2048, SIGN_VERIFY},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 2048, SIGN_VERIFY},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 2048, SIGN_VERIFY},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 2048, SIGN_VERIFY},
};

const MechanismRow DefaultMechanismTable::kRsa[kRsaCount] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 2048, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 512, 2048, RSA_ALL},
    {CKM_MD2_RSA_PKCS, 512, 2048, SIGN_VERIFY},
    {CKM_MD5_RSA_PKCS, 512, 2048, SIGN_VERIFY},
    {CKM_SHA1_RSA_PKCS, 512, 2048, SIGN_VERIFY},
    {CKM_SHA224_RSA_PKCS, 512, 2048, SIGN_VERIFY},
    {CKM_SHA256_RSA_PKCS, 512, 2048, SIGN_VERIFY},
    {CKM_SHA384_RSA_PKCS, 512, 2048, SIGN_VERIFY},
    {CKM_SHA512_RSA_PKCS, 1024, 2048, SIGN_VERIFY},
    {CKM_RSA_X_509, 512, 2048, RSA_ALL},
};

const MechanismRow DefaultMechanismTable::kEc[kEcCount] = {
    {CKM_EC_KEY_PAIR_GEN, 192, 256, CKF_GENERATE_KEY_PAIR},
    {CKM_ECDSA, 192, 256, SIGN_VERIFY},
    {CKM_ECDSA_SHA1, 192, 256, SIGN_VERIFY},
};

bool ParseCardAlgorithms(const uint8_t* data, size_t len, std::vector<CardAlgorithmRecord>* out) {
    if (data == nullptr || out == nullptr || len < CARD_ALG_COUNT_LEN) return false;
    const size_t count = Be16(data);
    // 26 bytes leave 24 after the count, so at most 2 records pass; leftover bytes are ignored.
    // *out is cleared only after this check, so a refused list leaves it as it was.
    if (count > (len - CARD_ALG_COUNT_LEN) / CARD_ALG_RECORD_LEN) return false;
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = data + CARD_ALG_COUNT_LEN + i * CARD_ALG_RECORD_LEN;
        out->push_back({Be32(r), Be16(r + 4), Be16(r + 6), Be32(r + 8)});
    }
    return true;
}

MechanismTable MergeMechanismTable(const std::vector<CardAlgorithmRecord>& records,
                                   size_t maxIds) {
    MechanismTable t;
    for (const CardAlgorithmRecord& r : records) {
        if (t.supportedIds.size() < maxIds) t.supportedIds.push_back(r.id);
    }

    // The row is a copy, so the shared built-in rows stay unchanged. Here the card's sizes are
    // plain numbers that replace the defaults, while its flags only add to the built-in ones.
    for (MechanismRow row : DefaultMechanismTable::kGeneral) {
        if (const CardAlgorithmRecord* r = FindRecord(records, row.type)) {
            row.min = r->minSize;
            row.max = r->maxSize;
            row.flags |= r->flags;
        }
        Insert(t, row.type, row);
    }

    bool rsaKeyGenListed = false;
    MechanismRow rsaKeyGen = DefaultMechanismTable::kRsa[0];
    for (MechanismRow row : DefaultMechanismTable::kRsa) {
        if (const CardAlgorithmRecord* r = FindRecord(records, row.type)) {
            // Only the low byte is the mask; minSize is not used for a listed RSA row, and a mask
            // without known bits keeps the built-in range.
            const uint8_t mask = static_cast<uint8_t>(r->maxSize & SIZE_MASK_BYTE);
            ApplySizeMask(mask, RSA_SIZES, row);
            row.flags |= r->flags;
            if (r->id == CKM_RSA_PKCS_KEY_PAIR_GEN) {
                rsaKeyGenListed = true;
                rsaKeyGen = row;
                t.rsaSizeMask = mask;
                // The X9.31 variants have no built-in rows: they take the limits and flags of the
                // listed PKCS row and, being inserted here, win over card records of their own.
                Insert(t, CKM_RSA_X9_31_KEY_PAIR_GEN, row);
            } else if (r->id == CKM_RSA_PKCS) {
                Insert(t, CKM_RSA_X9_31, row);
                Insert(t, CKM_SHA1_RSA_X9_31, row);
            }
        }
        Insert(t, row.type, row);
    }

    for (MechanismRow row : DefaultMechanismTable::kEc) {
        const CardAlgorithmRecord* r = FindRecord(records, row.type);
        // Unlike RSA rows, which are inserted with their built-in limits even when the card does
        // not list them, an EC row without a record is left out.
        if (r == nullptr) continue;
        ApplySizeMask(static_cast<uint8_t>(r->maxSize & SIZE_MASK_BYTE), EC_SIZES, row);
        row.flags |= r->flags;
        if (row.type == CKM_EC_KEY_PAIR_GEN) row.flags |= EC_KEY_GEN_EXTRA;
        Insert(t, row.type, row);
    }

    for (const CardAlgorithmRecord& r : records) {
        // Adds the mechanisms that no step above inserted; for the others the raw record, whose
        // maxSize may be a bit mask, has no effect.
        Insert(t, r.id, MechanismRow{r.id, r.minSize, r.maxSize, r.flags});
    }

    // Key generation listed with mask 0x0F spans 512 to 2048, so the SHA-512 entry becomes 1024 to
    // 2048 even if its own record allowed 512. The RSA loop has already inserted that entry, so
    // operator[] finds it and creates none.
    if (rsaKeyGenListed && rsaKeyGen.min < SHA512_RSA_MIN) {
        CK_MECHANISM_INFO& info = t.entries[CKM_SHA512_RSA_PKCS];
        info.ulMinKeySize = SHA512_RSA_MIN;
        info.ulMaxKeySize = rsaKeyGen.max;
    }
    return t;
}

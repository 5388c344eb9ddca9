/*
 * Computes message digests with mbedTLS, in one call or piece by piece. The base class does the
 * argument and size checks and drives three hooks, Start, Feed and Finish, which the derived
 * classes map to one library context. One-shot and multi-part use share that context, so a digest
 * made by Execute discards a message still being fed through Update. The classes are registered
 * with the algorithm factory during static initialisation.
 */
#include "alg/digest_soft.h"

#include "alg/alg_factory.h"

// Has three outcomes: a size query gives CKR_OK with compute false, a short buffer gives an error,
// and otherwise compute is true. For SHA-256 a capacity of 20 fails and *pOutLen becomes 32, so
// the caller learns the size needed.
CK_RV DigestSoft::CheckOutput(uint8_t* out, uint32_t* pOutLen, bool* compute) {
    const uint32_t len = GetBlockSize();
    *compute = false;
    if (out == nullptr) {
        if (pOutLen != nullptr) {
            *pOutLen = len;
        }
        return CKR_OK;
    }
    if (pOutLen != nullptr) {
        // Saved first, because the next line overwrites the capacity with the digest length.
        const uint32_t capacity = *pOutLen;
        *pOutLen = len;
        if (capacity < len) {
            return CKR_VENDOR_BUFFER_TOO_SMALL;
        }
    }
    *compute = true;
    return CKR_OK;
}

CK_RV DigestSoft::Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) {
    // A null input of length 0 is the empty message and is accepted.
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    bool compute = false;
    const CK_RV rv = CheckOutput(out, pOutLen, &compute);
    if (rv != CKR_OK || !compute) {
        return rv;
    }
    // Reached only when a digest is really made, so a size query or a short buffer leaves a
    // running multi-part digest intact.
    Start();
    Feed(in, inLen);
    Finish(out);
    return CKR_OK;
}

CK_RV DigestSoft::Init(const CK_MECHANISM*, std::shared_ptr<IObj>) {
    // Calling Init again drops whatever was fed before.
    Start();
    return CKR_OK;
}

CK_RV DigestSoft::Update(const uint8_t* in, uint32_t inLen, uint8_t*, uint32_t*) {
    if (in == nullptr && inLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    Feed(in, inLen);
    return CKR_OK;
}

CK_RV DigestSoft::Final(uint8_t* out, uint32_t* pOutLen) {
    bool compute = false;
    const CK_RV rv = CheckOutput(out, pOutLen, &compute);
    // Returning before Finish keeps the context usable: after a size query or a short buffer the
    // caller can repeat Final with a larger one.
    if (rv != CKR_OK || !compute) {
        return rv;
    }
    // Finishing uses up the context, so a new Init must come before the next Update.
    Finish(out);
    return CKR_OK;
}

MD2Soft::MD2Soft() {
    // Start and the destructor both free the context, so it has to be initialised from the
    // beginning.
    mbedtls_md2_init(&ctx);
}
MD2Soft::~MD2Soft() {
    mbedtls_md2_free(&ctx);
}
void MD2Soft::Start() {
    // Freeing first wipes the state of an earlier message; init then makes the context valid for
    // the start call.
    mbedtls_md2_free(&ctx);
    mbedtls_md2_init(&ctx);
    mbedtls_md2_starts_ret(&ctx);
}
void MD2Soft::Feed(const uint8_t* in, uint32_t inLen) {
    mbedtls_md2_update_ret(&ctx, in, inLen);
}
void MD2Soft::Finish(uint8_t* out) {
    mbedtls_md2_finish_ret(&ctx, out);
}

MD5Soft::MD5Soft() {
    mbedtls_md5_init(&ctx);
}
MD5Soft::~MD5Soft() {
    mbedtls_md5_free(&ctx);
}
void MD5Soft::Start() {
    mbedtls_md5_free(&ctx);
    mbedtls_md5_init(&ctx);
    mbedtls_md5_starts_ret(&ctx);
}
void MD5Soft::Feed(const uint8_t* in, uint32_t inLen) {
    mbedtls_md5_update_ret(&ctx, in, inLen);
}
void MD5Soft::Finish(uint8_t* out) {
    mbedtls_md5_finish_ret(&ctx, out);
}

SHA1Soft::SHA1Soft() {
    mbedtls_sha1_init(&ctx);
}
SHA1Soft::~SHA1Soft() {
    mbedtls_sha1_free(&ctx);
}
void SHA1Soft::Start() {
    mbedtls_sha1_free(&ctx);
    mbedtls_sha1_init(&ctx);
    mbedtls_sha1_starts_ret(&ctx);
}
void SHA1Soft::Feed(const uint8_t* in, uint32_t inLen) {
    mbedtls_sha1_update_ret(&ctx, in, inLen);
}
void SHA1Soft::Finish(uint8_t* out) {
    mbedtls_sha1_finish_ret(&ctx, out);
}

Sha256FamilySoft::Sha256FamilySoft(bool is224) : is224(is224) {
    mbedtls_sha256_init(&ctx);
}
Sha256FamilySoft::~Sha256FamilySoft() {
    mbedtls_sha256_free(&ctx);
}
void Sha256FamilySoft::Start() {
    mbedtls_sha256_free(&ctx);
    mbedtls_sha256_init(&ctx);
    // The last argument selects the variant: 1 for SHA-224, 0 for SHA-256. It must agree with
    // GetBlockSize in the derived class.
    mbedtls_sha256_starts_ret(&ctx, is224 ? 1 : 0);
}
void Sha256FamilySoft::Feed(const uint8_t* in, uint32_t inLen) {
    mbedtls_sha256_update_ret(&ctx, in, inLen);
}
void Sha256FamilySoft::Finish(uint8_t* out) {
    // Writes 28 bytes when started as SHA-224 and 32 otherwise, so a buffer of GetBlockSize bytes
    // is enough.
    mbedtls_sha256_finish_ret(&ctx, out);
}

Sha512FamilySoft::Sha512FamilySoft(bool is384) : is384(is384) {
    mbedtls_sha512_init(&ctx);
}
Sha512FamilySoft::~Sha512FamilySoft() {
    mbedtls_sha512_free(&ctx);
}
void Sha512FamilySoft::Start() {
    mbedtls_sha512_free(&ctx);
    mbedtls_sha512_init(&ctx);
    // Here 1 selects SHA-384 and 0 SHA-512, with 48 and 64 bytes written at the end.
    mbedtls_sha512_starts_ret(&ctx, is384 ? 1 : 0);
}
void Sha512FamilySoft::Feed(const uint8_t* in, uint32_t inLen) {
    mbedtls_sha512_update_ret(&ctx, in, inLen);
}
void Sha512FamilySoft::Finish(uint8_t* out) {
    mbedtls_sha512_finish_ret(&ctx, out);
}

namespace {

// Gives each class a plain function that the factory can store; the caller owns the new object.
template <class T>
Alg* Make() {
    return new T;
}

// The &= operator does not short-circuit, so the later digests are still registered when an
// earlier one fails.
const bool kDigestsRegistered = [] {
    bool ok = AlgFactory::RegisterSoft(CKM_MD2, Make<MD2Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_MD5, Make<MD5Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA_1, Make<SHA1Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA224, Make<SHA224Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA256, Make<SHA256Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA384, Make<SHA384Soft>);
    ok &= AlgFactory::RegisterSoft(CKM_SHA512, Make<SHA512Soft>);
    return ok;
}();

}  // namespace

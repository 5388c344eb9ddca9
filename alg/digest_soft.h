// Message digests computed on the host.
#pragma once

#include "alg/alg.h"

#include <mbedtls/md2.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

// The digest protocol shared by the classes below. Init starts the context
// (mechanism and key are not looked at), Update feeds it (out and pOutLen
// are not used), Final finishes it; Execute digests its input alone, from a
// fresh context. Final and Execute: out NULL is a size query; with pOutLen
// NULL, out must hold GetBlockSize() bytes (the digest length).
class DigestSoft : public AlgMultiPart {
public:
    AlgOpKind GetOpKind() override { return AlgOpKind::Digest; }
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;
    CK_RV Final(uint8_t* out, uint32_t* pOutLen) override;

protected:
    // Resets the context to a freshly started one.
    virtual void Start() = 0;
    virtual void Feed(const uint8_t* in, uint32_t inLen) = 0;
    // Writes GetBlockSize() bytes.
    virtual void Finish(uint8_t* out) = 0;

private:
    // Checks the output capacity; answers whether the digest is to be made.
    CK_RV CheckOutput(uint8_t* out, uint32_t* pOutLen, bool* compute);
};

class MD2Soft : public DigestSoft {
public:
    MD2Soft();
    ~MD2Soft() override;
    uint32_t GetBlockSize() override { return 16; }

protected:
    void Start() override;
    void Feed(const uint8_t* in, uint32_t inLen) override;
    void Finish(uint8_t* out) override;

private:
    mbedtls_md2_context ctx;
};

class MD5Soft : public DigestSoft {
public:
    MD5Soft();
    ~MD5Soft() override;
    uint32_t GetBlockSize() override { return 16; }

protected:
    void Start() override;
    void Feed(const uint8_t* in, uint32_t inLen) override;
    void Finish(uint8_t* out) override;

private:
    mbedtls_md5_context ctx;
};

class SHA1Soft : public DigestSoft {
public:
    SHA1Soft();
    ~SHA1Soft() override;
    uint32_t GetBlockSize() override { return 20; }

protected:
    void Start() override;
    void Feed(const uint8_t* in, uint32_t inLen) override;
    void Finish(uint8_t* out) override;

private:
    mbedtls_sha1_context ctx;
};

// The SHA-256 family; is224 picks the variant.
class Sha256FamilySoft : public DigestSoft {
public:
    ~Sha256FamilySoft() override;

protected:
    explicit Sha256FamilySoft(bool is224);
    void Start() override;
    void Feed(const uint8_t* in, uint32_t inLen) override;
    void Finish(uint8_t* out) override;

private:
    const bool is224;
    mbedtls_sha256_context ctx;
};

class SHA224Soft : public Sha256FamilySoft {
public:
    SHA224Soft() : Sha256FamilySoft(true) {}
    uint32_t GetBlockSize() override { return 28; }
};

class SHA256Soft : public Sha256FamilySoft {
public:
    SHA256Soft() : Sha256FamilySoft(false) {}
    uint32_t GetBlockSize() override { return 32; }
};

// The SHA-512 family; is384 picks the variant.
class Sha512FamilySoft : public DigestSoft {
public:
    ~Sha512FamilySoft() override;

protected:
    explicit Sha512FamilySoft(bool is384);
    void Start() override;
    void Feed(const uint8_t* in, uint32_t inLen) override;
    void Finish(uint8_t* out) override;

private:
    const bool is384;
    mbedtls_sha512_context ctx;
};

class SHA384Soft : public Sha512FamilySoft {
public:
    SHA384Soft() : Sha512FamilySoft(true) {}
    uint32_t GetBlockSize() override { return 48; }
};

class SHA512Soft : public Sha512FamilySoft {
public:
    SHA512Soft() : Sha512FamilySoft(false) {}
    uint32_t GetBlockSize() override { return 64; }
};

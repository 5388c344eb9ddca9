// The algorithm object family: one object per cryptographic operation.
#pragma once

#include "alg/blocker.h"
#include "common/objects/obj.h"
#include "common/p11_types.h"
#include "common/result_codes.h"

#include <cstdint>
#include <memory>

// What an algorithm object does; the second half of every registry key.
enum class AlgOpKind : uint32_t {
    Encrypt = 1,
    Decrypt = 2,
    Sign = 3,
    Verify = 4,
    SignRecover = 5,
    VerifyRecover = 6,
    Digest = 7,
    GenerateKey = 8,
    GenerateKeyPair = 9,
    Wrap = 10,
    Unwrap = 11,
    Derive = 12,
    ImportKey = 13,
};

// Where a key object must live for an algorithm.
enum class KeyPlace { Anywhere, Host, Token };

// The key checks of the algorithm Inits: the class, then the key type, then
// (unless anywhere) CKA_TOKEN, each read in turn. A read error is returned as
// it is; a value other than the wanted one gives CKR_GENERAL_ERROR.
CK_RV CheckKeyObject(const IObj* key, CK_OBJECT_CLASS wantedClass, CK_KEY_TYPE wantedType,
                     KeyPlace place = KeyPlace::Anywhere);

// Output lengths follow one protocol: a NULL output asks for the length
// (0, nothing changes); a capacity in *pOutLen smaller than the output gives
// CKR_VENDOR_BUFFER_TOO_SMALL with the needed length and changes nothing,
// so the call can be repeated with a larger buffer.
//
// The routine that answers it: writes need to *pOutLen and sets *write when
// the caller goes on to write its output. Results: CKR_ARGUMENTS_BAD for a
// NULL pOutLen; CKR_OK without *write for a size query;
// CKR_VENDOR_BUFFER_TOO_SMALL; CKR_OK with *write.
CK_RV CheckOutputLength(const uint8_t* out, uint32_t* pOutLen, uint32_t need, bool* write);

class Alg {
public:
    Alg() = default;
    Alg(const Alg&) = delete;
    Alg& operator=(const Alg&) = delete;
    virtual ~Alg();

    virtual AlgOpKind GetOpKind() = 0;
    // The whole operation in one call.
    virtual CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) = 0;
};

// The multi-part engine of ciphers, digests, MACs and signatures: buffers
// the bytes short of a whole block, answers the output lengths and feeds
// whole blocks to the class's block routine.
class AlgMultiPart : public Alg {
public:
    // Single part: the input must be whole blocks (CKR_DATA_LEN_RANGE first,
    // also for a size query); the output is as long as the input.
    CK_RV Execute(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen) override;

    // Base checks of the secret-key families: a mechanism and a secret key.
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key);
    // Emits the whole blocks available (keeping one back with holdBack);
    // all or nothing.
    virtual CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* pOutLen);
    // Emits what is pending. Bytes short of a whole block left at the end
    // give CKR_DATA_LEN_RANGE.
    virtual CK_RV Final(uint8_t* out, uint32_t* pOutLen);
    virtual uint32_t GetBlockSize() = 0;
    // len is a whole number of blocks. Default: ProcessBlock for each block.
    virtual CK_RV ProcessBlocks(const uint8_t* in, uint8_t* out, uint32_t len);
    // Default: nothing.
    virtual CK_RV ProcessBlock(const uint8_t* in, uint8_t* out);
    // (inLen / n + 1) * n for block size n.
    virtual CK_RV GetUpdateOutputLen(uint32_t inLen, uint32_t* pLen);
    // Encryption: pending rounded up to the next whole block (a full block
    // more when already whole); decryption: the pending count.
    virtual CK_RV GetFinalOutputLen(uint32_t* pLen);

protected:
    // Bytes received and not yet processed.
    Blocker pending;
    // Update keeps the last whole block for Final.
    bool holdBack = false;
};

// Key-management operations: created, initialised once with their key
// objects, executed once; they write their results into the key objects.

class AlgGenerateKey : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> newKey) = 0;
};

class AlgGenerateKeyPair : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> publicKey,
                       std::shared_ptr<IObj> privateKey) = 0;
};

// cipher: the encryption object made with the same mechanism and wrapping
// key; borrowed.
class AlgWrap : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> wrappingKey,
                       std::shared_ptr<IObj> keyToWrap, Alg* cipher) = 0;
};

// cipher: the decryption object made with the same mechanism and unwrapping
// key; borrowed.
class AlgUnwrap : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> unwrappingKey,
                       std::shared_ptr<IObj> newKey, Alg* cipher) = 0;
};

class AlgDerive : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> baseKey,
                       std::shared_ptr<IObj> newKey) = 0;
};

class AlgImportKey : public Alg {
public:
    virtual CK_RV Init(const CK_MECHANISM* mechanism, std::shared_ptr<IObj> key) = 0;
};

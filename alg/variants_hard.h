// Token variants of host algorithms: each takes the token and ignores it,
// computing on the host exactly like its base. They let the token's registry
// serve RC2, RC4, RSA public-key operations, ECDSA verification and RSA key
// wrapping for token keys. The digest variants are made by nothing: the
// token's factory never registers them.
#pragma once

#include "alg/cipher_soft.h"
#include "alg/digest_soft.h"
#include "alg/ecc_soft.h"
#include "alg/rsa_pub_soft.h"
#include "alg/wrap_soft.h"

class IToken;

#define CSP11_TOKEN_VARIANT(Name, Base) \
    class Name : public Base {          \
    public:                             \
        explicit Name(IToken* token);   \
        ~Name() override;               \
    };

CSP11_TOKEN_VARIANT(RC2ECBHardEnc, RC2ECBSoftEnc)
CSP11_TOKEN_VARIANT(RC2ECBHardDec, RC2ECBSoftDec)
CSP11_TOKEN_VARIANT(RC2CBCHardEnc, RC2CBCSoftEnc)
CSP11_TOKEN_VARIANT(RC2CBCHardDec, RC2CBCSoftDec)
CSP11_TOKEN_VARIANT(RC2CBCPADHardEnc, RC2CBCPADSoftEnc)
CSP11_TOKEN_VARIANT(RC2CBCPADHardDec, RC2CBCPADSoftDec)
CSP11_TOKEN_VARIANT(RC4HardEnc, RC4SoftEnc)
CSP11_TOKEN_VARIANT(RC4HardDec, RC4SoftDec)

CSP11_TOKEN_VARIANT(RSAPKCSPubHardEncrypt, RSAPKCSPubSoftEncrypt)
CSP11_TOKEN_VARIANT(RSAX509PubHardEncrypt, RSAX509PubSoftEncrypt)
CSP11_TOKEN_VARIANT(RSAOAEPPubHardEncrypt, RSAOAEPPubSoftEncrypt)
CSP11_TOKEN_VARIANT(RSAPKCSPubHardVerify, RSAPKCSPubSoftVerify)
CSP11_TOKEN_VARIANT(RSAX509PubHardVerify, RSAX509PubSoftVerify)
CSP11_TOKEN_VARIANT(RSAPSSPubHardVerify, RSAPSSPubSoftVerify)
CSP11_TOKEN_VARIANT(RSAX931PubHardVerify, RSAX931PubSoftVerify)
CSP11_TOKEN_VARIANT(RSAX931Sha1PubHardVerify, RSAX931Sha1PubSoftVerify)
CSP11_TOKEN_VARIANT(RSAPKCSPubHardVerifyRecover, RSAPKCSPubSoftVerifyRecover)
CSP11_TOKEN_VARIANT(RSAMD2PubHardVerify, RSAMD2PubSoftVerify)
CSP11_TOKEN_VARIANT(RSAMD5PubHardVerify, RSAMD5PubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA1PubHardVerify, RSASHA1PubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA224PubHardVerify, RSASHA224PubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA256PubHardVerify, RSASHA256PubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA384PubHardVerify, RSASHA384PubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA512PubHardVerify, RSASHA512PubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA1PSSPubHardVerify, RSASHA1PSSPubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA256PSSPubHardVerify, RSASHA256PSSPubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA384PSSPubHardVerify, RSASHA384PSSPubSoftVerify)
CSP11_TOKEN_VARIANT(RSASHA512PSSPubHardVerify, RSASHA512PSSPubSoftVerify)

CSP11_TOKEN_VARIANT(ECCECDSAPubHardVerify, ECCECDSAPubSoftVerify)
CSP11_TOKEN_VARIANT(ECCECDSASHA1PubHardVerify, ECCECDSASHA1PubSoftVerify)

CSP11_TOKEN_VARIANT(WrapSecKeyWithRSAPubHard, WrapSecKeyWithRSAPubSoft)
CSP11_TOKEN_VARIANT(UnwrapKeyHard, UnwrapKey)

CSP11_TOKEN_VARIANT(MD2Hard, MD2Soft)
CSP11_TOKEN_VARIANT(MD5Hard, MD5Soft)
CSP11_TOKEN_VARIANT(SHA224Hard, SHA224Soft)
CSP11_TOKEN_VARIANT(SHA384Hard, SHA384Soft)
CSP11_TOKEN_VARIANT(SHA512SHard, SHA512Soft)

#undef CSP11_TOKEN_VARIANT

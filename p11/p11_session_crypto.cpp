// The data calls of the cryptographic operations: each drives the context
// its Init made, answers length queries and too-small buffers without
// ending the operation, and ends the operation (freeing its context) on
// every other outcome that the call's kind ends it on.
#include <memory>

#include "alg/alg.h"
#include "common/result_codes.h"
#include "common/slot.h"
#include "p11/p11_session.h"
#include "p11/session_crypto_support.h"
#include "p11/slot_lock_guard.h"

namespace {

using session_crypto::ClampCapacity;
using session_crypto::FitsContext;

// The step picks the context method in RunContext and also the lifetime: Update is the one step
// whose success leaves the operation under way.
enum class Step { OneShot, Update, Final };
// Chooses between MapResult and RawResult for the final code of a call. The verify kinds use Raw.
enum class Codes { Mapped, Raw };

// What a data call checks before it reaches the context.
enum class Login {
    None,
    // The login rule of signing and decryption.
    Signer,
    // The login rule, then the context-specific login of an
    // always-authenticate key.
    SignerAndContext,
};

// The fixed description of one data call; the constants below hold one for each public method. The
// bit and the context must be the pair that the matching Init sets, because RunDataCall demands
// both and EndOperation clears both.
struct DataCall {
    CK_ULONG bit;
    SessionCtx context;
    Step step;
    Codes codes;
    Login login;
    CK_RV missingSlot;
};

// The caller's side of one call: input, and either an output buffer with
// the caller's length location or (verification) a signature with its
// length.
struct CallArgs {
    const uint8_t* in = nullptr;
    CK_ULONG inLen = 0;
    uint8_t* out = nullptr;
    CK_ULONG_PTR pOutLen = nullptr;  // NULL for calls without output
    // When set, out points to the signature to check and signatureLen gives its length. pOutLen
    // stays NULL, since the caller has no length location to fill.
    bool signatureAsOutput = false;
    CK_ULONG signatureLen = 0;
};

// The bit and the context go together. Clearing the bit of a sign or decrypt operation also drops
// its context-specific login, so the next operation needs a new one. The context is deleted here,
// so a pointer to it must not be used afterwards.
void EndOperation(P11Session& session, const DataCall& call) {
    session.ClearActive(call.bit);
    session.ResetContext(call.context);
}

// Execute is offered by every context, Update and Final only by those that are also AlgMultiPart.
// Final takes no input, so in and inLen are ignored for that step.
CK_RV RunContext(Alg* context, const DataCall& call, const uint8_t* in, uint32_t inLen,
                 uint8_t* out, uint32_t* pOutLen) {
    if (call.step == Step::OneShot) return context->Execute(in, inLen, out, pOutLen);
    auto* multiPart = dynamic_cast<AlgMultiPart*>(context);
    // A mechanism with a one-shot form only: the caller learns that the
    // multi-part calls are not offered for it, not that something broke.
    if (multiPart == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_RV rv = call.step == Step::Update ? multiPart->Update(in, inLen, out, pOutLen)
                                               : multiPart->Final(out, pOutLen);
    // Some contexts do have the multi-part type but refuse the call at run time; they give the
    // caller the same answer as those without it.
    return rv == CKR_VENDOR_NOT_SUPPORTED ? CKR_FUNCTION_NOT_SUPPORTED : rv;
}

// The one path of all data calls: state, slot, login, arguments, context, then the decision
// whether the operation ends. Every return after the context has run must either keep the
// operation on purpose or pass through EndOperation.
CK_RV RunDataCall(P11Session& session, const DataCall& call, const CallArgs& args) {
    Alg* context = session.GetContext(call.context);
    // The bit alone is not enough, since two kinds share it. If only the SignRecover context is
    // set, Sign finds its bit set but no Sign context, answers here and leaves the recovery
    // operation alone.
    if (!session.IsActive(call.bit) || context == nullptr) return CKR_OPERATION_NOT_INITIALIZED;

    std::shared_ptr<Slot> slot;
    CK_RV rv = session.AcquireSlot(&slot, call.missingSlot);
    if (rv != CKR_OK) return rv;
    if (slot->Lock() != CKR_OK) {
        // A call that could not reach the card ends its operation like any
        // other failure; left under way, it would make every new Init of
        // the session answer CKR_OPERATION_ACTIVE.
        EndOperation(session, call);
        return CKR_GENERAL_ERROR;
    }
    // Made only once Lock has succeeded, so the early return above has no guard to undo.
    SlotLockGuard guard(slot);

    // Login checks leave the operation under way: the caller may log in
    // and try again.
    if (call.login != Login::None) {
        // The need for a login was recorded from the key at Init, so the key is not looked up
        // again here.
        rv = session_crypto::CheckSignerLogin(session, session.OpKeyNeedsUser());
        if (rv != CKR_OK) return rv;
        // One context-specific login covers one operation. A length query keeps both the operation
        // and the login, so a caller can log in, ask for the length and then sign without logging
        // in again.
        if (call.login == Login::SignerAndContext && session.HasAuthKey() &&
            !session.IsContextLoginDone())
            return CKR_USER_NOT_LOGGED_IN;
    }

    // Arguments a context cannot take end the operation like any failure.
    if (args.in == nullptr && args.inLen != 0) {
        EndOperation(session, call);
        return CKR_ARGUMENTS_BAD;
    }
    // This must come before the cast to 32 bits below. With an 8-byte CK_ULONG, a length of
    // 0x100000005 would otherwise reach the context as 5.
    if (!FitsContext(args.inLen)) {
        EndOperation(session, call);
        return CKR_DATA_LEN_RANGE;
    }
    if (args.signatureAsOutput) {
        // In the calls with output a NULL buffer means a length query. Verification has no such
        // query, so NULL is an error here.
        if (args.out == nullptr) {
            EndOperation(session, call);
            return CKR_ARGUMENTS_BAD;
        }
        if (!FitsContext(args.signatureLen)) {
            EndOperation(session, call);
            return CKR_SIGNATURE_LEN_RANGE;
        }
    }

    const uint32_t inLen = static_cast<uint32_t>(args.inLen);
    if (args.signatureAsOutput) {
        // The context gets a local copy of the length, so whatever it writes there does not reach
        // the caller.
        uint32_t sigLen = static_cast<uint32_t>(args.signatureLen);
        rv = RunContext(context, call, args.in, inLen, args.out, &sigLen);
        // A signature is checked once, whatever the answer.
        EndOperation(session, call);
        // There is no output buffer in a verification, so a too-small answer can only concern the
        // signature's length and is reported as such.
        if (rv == CKR_VENDOR_BUFFER_TOO_SMALL) return CKR_SIGNATURE_LEN_RANGE;
        return session_crypto::RawResult(rv);
    }

    uint32_t outLen = 0;
    uint32_t* pOutLen = nullptr;
    if (args.pOutLen != nullptr) {
        // An input that is too long is refused, but a large capacity is only clamped: the caller
        // may offer more room than the context can count. Calls without output hand the context a
        // NULL length pointer instead.
        outLen = ClampCapacity(*args.pOutLen);
        pOutLen = &outLen;
    }
    rv = RunContext(context, call, args.in, inLen, args.out, pOutLen);
    // Contexts may report a short buffer with either code; the caller sees CKR_BUFFER_TOO_SMALL
    // for both.
    const bool tooSmall = rv == CKR_VENDOR_BUFFER_TOO_SMALL || rv == CKR_BUFFER_TOO_SMALL;
    // With a NULL buffer a successful Final or one-shot call counts as a query and never ends the
    // operation. The caller has to repeat it with a buffer, even when the reported length is 0.
    const bool query = rv == CKR_OK && args.out == nullptr && args.pOutLen != nullptr;
    if (tooSmall) {
        *args.pOutLen = outLen;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (query) {
        *args.pOutLen = outLen;
        return CKR_OK;
    }
    // On a failure the caller's length is left as it was.
    if (rv == CKR_OK && args.pOutLen != nullptr) *args.pOutLen = outLen;
    // A failed Update ends the operation too, so the parts already fed in are lost and the caller
    // must start again from Init.
    if (rv != CKR_OK || call.step != Step::Update) EndOperation(session, call);
    return call.codes == Codes::Mapped ? session_crypto::MapResult(rv)
                                       : session_crypto::RawResult(rv);
}

// Calls with an output: the length location is required.
CK_RV RunWithOutput(P11Session& session, const DataCall& call, const uint8_t* in, CK_ULONG inLen,
                    uint8_t* out, CK_ULONG_PTR pOutLen) {
    // The state is tested first so that a call without an operation still gets
    // CKR_OPERATION_NOT_INITIALIZED from RunDataCall. With an operation under way, a missing
    // length location ends it before the slot or the login is looked at.
    if (session.IsActive(call.bit) && session.GetContext(call.context) != nullptr &&
        pOutLen == nullptr) {
        EndOperation(session, call);
        return CKR_ARGUMENTS_BAD;
    }
    CallArgs args;
    args.in = in;
    args.inLen = inLen;
    args.out = out;
    args.pOutLen = pOutLen;
    return RunDataCall(session, call, args);
}

// Leaves pOutLen NULL, which keeps RunDataCall from taking the NULL output buffer for a length
// query.
CK_RV RunInputOnly(P11Session& session, const DataCall& call, const uint8_t* in,
                   CK_ULONG inLen) {
    CallArgs args;
    args.in = in;
    args.inLen = inLen;
    return RunDataCall(session, call, args);
}

// Passes the signature through the output field, because the contexts take it in that parameter.
// The operation is over after the context has run, whether the signature matched or not.
CK_RV RunVerification(P11Session& session, const DataCall& call, const uint8_t* in,
                      CK_ULONG inLen, uint8_t* signature, CK_ULONG signatureLen) {
    CallArgs args;
    args.in = in;
    args.inLen = inLen;
    args.out = signature;
    args.signatureAsOutput = true;
    args.signatureLen = signatureLen;
    return RunDataCall(session, call, args);
}

constexpr CK_RV kNoSlot = CKR_GENERAL_ERROR;

const DataCall kEncrypt = {SESSION_OP_ENCRYPT, SessionCtx::Encrypt, Step::OneShot, Codes::Mapped,
                           Login::None, kNoSlot};
const DataCall kEncryptUpdate = {SESSION_OP_ENCRYPT, SessionCtx::Encrypt, Step::Update,
                                 Codes::Mapped, Login::None, kNoSlot};
// The one call that answers CKR_SLOT_ID_INVALID when the slot is missing; the others use kNoSlot.
const DataCall kEncryptFinal = {SESSION_OP_ENCRYPT, SessionCtx::Encrypt, Step::Final,
                                Codes::Mapped, Login::None, CKR_SLOT_ID_INVALID};
const DataCall kDecrypt = {SESSION_OP_DECRYPT, SessionCtx::Decrypt, Step::OneShot, Codes::Mapped,
                           Login::SignerAndContext, kNoSlot};
const DataCall kDecryptUpdate = {SESSION_OP_DECRYPT, SessionCtx::Decrypt, Step::Update,
                                 Codes::Mapped, Login::Signer, kNoSlot};
const DataCall kDecryptFinal = {SESSION_OP_DECRYPT, SessionCtx::Decrypt, Step::Final,
                                Codes::Mapped, Login::SignerAndContext, kNoSlot};
const DataCall kDigest = {SESSION_OP_DIGEST, SessionCtx::Digest, Step::OneShot, Codes::Mapped,
                          Login::None, kNoSlot};
const DataCall kDigestUpdate = {SESSION_OP_DIGEST, SessionCtx::Digest, Step::Update,
                                Codes::Mapped, Login::None, kNoSlot};
const DataCall kDigestFinal = {SESSION_OP_DIGEST, SessionCtx::Digest, Step::Final, Codes::Mapped,
                               Login::None, kNoSlot};
const DataCall kSign = {SESSION_OP_SIGN, SessionCtx::Sign, Step::OneShot, Codes::Mapped,
                        Login::SignerAndContext, kNoSlot};
// Update steps ask for the plain login rule only. The context-specific login is checked at the
// call that finishes the operation, so the caller may perform it after feeding in the parts.
const DataCall kSignUpdate = {SESSION_OP_SIGN, SessionCtx::Sign, Step::Update, Codes::Mapped,
                              Login::Signer, kNoSlot};
const DataCall kSignFinal = {SESSION_OP_SIGN, SessionCtx::Sign, Step::Final, Codes::Mapped,
                             Login::SignerAndContext, kNoSlot};
// Shares its bit with Sign but has its own context, so the two cannot be mixed within one
// operation.
const DataCall kSignRecover = {SESSION_OP_SIGN, SessionCtx::SignRecover, Step::OneShot,
                               Codes::Mapped, Login::SignerAndContext, kNoSlot};
const DataCall kVerify = {SESSION_OP_VERIFY, SessionCtx::Verify, Step::OneShot, Codes::Raw,
                          Login::None, kNoSlot};
const DataCall kVerifyUpdate = {SESSION_OP_VERIFY, SessionCtx::Verify, Step::Update, Codes::Raw,
                                Login::None, kNoSlot};
const DataCall kVerifyFinal = {SESSION_OP_VERIFY, SessionCtx::Verify, Step::Final, Codes::Raw,
                               Login::None, kNoSlot};
// Recovery returns data, so it runs as a call with output: a length query or a short buffer keeps
// the operation, whereas Verify ends after one try.
const DataCall kVerifyRecover = {SESSION_OP_VERIFY, SessionCtx::VerifyRecover, Step::OneShot,
                                 Codes::Raw, Login::None, kNoSlot};

}  // namespace

CK_RV P11Session::Encrypt(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG_PTR pulEncryptedDataLen) {
    return RunWithOutput(*this, kEncrypt, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV P11Session::EncryptUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                CK_ULONG_PTR pulEncryptedPartLen) {
    return RunWithOutput(*this, kEncryptUpdate, pPart, ulPartLen, pEncryptedPart,
                         pulEncryptedPartLen);
}

CK_RV P11Session::EncryptFinal(CK_BYTE_PTR pLastEncryptedPart,
                               CK_ULONG_PTR pulLastEncryptedPartLen) {
    // A NULL input with length 0 passes the argument check, which refuses NULL only together with
    // a length.
    return RunWithOutput(*this, kEncryptFinal, nullptr, 0, pLastEncryptedPart,
                         pulLastEncryptedPartLen);
}

CK_RV P11Session::Decrypt(CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                          CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return RunWithOutput(*this, kDecrypt, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV P11Session::DecryptUpdate(CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return RunWithOutput(*this, kDecryptUpdate, pEncryptedPart, ulEncryptedPartLen, pPart,
                         pulPartLen);
}

CK_RV P11Session::DecryptFinal(CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return RunWithOutput(*this, kDecryptFinal, nullptr, 0, pLastPart, pulLastPartLen);
}

CK_RV P11Session::Digest(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                         CK_ULONG_PTR pulDigestLen) {
    return RunWithOutput(*this, kDigest, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV P11Session::DigestUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    // The digest stays in the context until DigestFinal, so there is no length to report here.
    return RunInputOnly(*this, kDigestUpdate, pPart, ulPartLen);
}

CK_RV P11Session::DigestFinal(CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return RunWithOutput(*this, kDigestFinal, nullptr, 0, pDigest, pulDigestLen);
}

CK_RV P11Session::Sign(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG_PTR pulSignatureLen) {
    return RunWithOutput(*this, kSign, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV P11Session::SignUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunInputOnly(*this, kSignUpdate, pPart, ulPartLen);
}

CK_RV P11Session::SignFinal(CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return RunWithOutput(*this, kSignFinal, nullptr, 0, pSignature, pulSignatureLen);
}

CK_RV P11Session::SignRecover(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen) {
    return RunWithOutput(*this, kSignRecover, pData, ulDataLen, pSignature, pulSignatureLen);
}

CK_RV P11Session::Verify(CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG ulSignatureLen) {
    return RunVerification(*this, kVerify, pData, ulDataLen, pSignature, ulSignatureLen);
}

CK_RV P11Session::VerifyUpdate(CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return RunInputOnly(*this, kVerifyUpdate, pPart, ulPartLen);
}

CK_RV P11Session::VerifyFinal(CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return RunVerification(*this, kVerifyFinal, nullptr, 0, pSignature, ulSignatureLen);
}

CK_RV P11Session::VerifyRecover(CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    // The signature is the input here and the recovered data the output, the reverse of
    // SignRecover.
    return RunWithOutput(*this, kVerifyRecover, pSignature, ulSignatureLen, pData, pulDataLen);
}

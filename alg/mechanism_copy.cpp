/*
 * Keeps a private copy of a caller's mechanism and hands it out again, telling an absent parameter
 * from an empty one.
 */
#include "alg/mechanism_copy.h"

namespace {

constexpr CK_ULONG kMax32 = 0xFFFFFFFFUL;

}  // namespace

CK_RV MechanismCopy::Assign(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr || mechanism->ulParameterLen > kMax32 ||
        (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    // The copy is built aside and swapped in last, so an allocation failure cannot leave a
    // half-replaced mechanism.
    SecureBytes param;
    if (mechanism->pParameter != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(mechanism->pParameter);
        param.assign(bytes, bytes + mechanism->ulParameterLen);
    }
    type_ = mechanism->mechanism;
    hasParam_ = mechanism->pParameter != nullptr;
    param_.swap(param);
    return CKR_OK;
}

const uint8_t* MechanismCopy::Param() const {
    if (!hasParam_) {
        return nullptr;
    }
    // An empty parameter still needs a non-null address, which an empty container need not
    // provide.
    return param_.empty() ? &emptyParam_ : param_.data();
}

CK_MECHANISM MechanismCopy::Get() {
    CK_MECHANISM m{type_, nullptr, 0};
    if (hasParam_) {
        m.pParameter = const_cast<uint8_t*>(Param());
        m.ulParameterLen = param_.size();
    }
    return m;
}

// The token's mechanism table and the card's algorithm list.
#include "common/result_codes.h"
#include "common/token/mechanism_table.h"
#include "common/token/token_wren.h"

#include <algorithm>
#include <vector>

namespace {

// Reads the card's algorithm list, merges it into a mechanism table and answers the queries from
// the members filled that way. Each query goes through EnsureMechanismTable before it reads them,
// so the card is asked on first use.
constexpr uint32_t ALGORITHM_ANSWER_MAX = 2048;

}  // namespace

CK_RV CTokenWren::LoadMechanismTable() {
    std::vector<uint8_t> answer(ALGORITHM_ANSWER_MAX, 0);
    uint32_t len = ALGORITHM_ANSWER_MAX;
    const CK_RV rv = GetData(CARD_DO_ALGORITHMS, answer.data(), &len);
    if (rv != CKR_OK) return rv;
    std::vector<CardAlgorithmRecord> records;
    // Members change only after this point, so a failed read or parse leaves them as they were.
    if (!ParseCardAlgorithms(answer.data(), len, &records)) return CKR_DEVICE_ERROR;
    MechanismTable table = MergeMechanismTable(records, WREN_MAX_ALG_IDS);
    mechanisms_ = std::move(table.entries);
    // Clears ids of an earlier load. The copy has no bound of its own: supportedIds must fit
    // algIds_.
    std::fill(std::begin(algIds_), std::end(algIds_), 0);
    std::copy(table.supportedIds.begin(), table.supportedIds.end(), algIds_);
    algIdCount_ = static_cast<uint32_t>(table.supportedIds.size());
    rsaSizeMask_ = table.rsaSizeMask;
    return CKR_OK;
}

CK_RV CTokenWren::EnsureMechanismTable() {
    if (mechanismsLoaded_) return CKR_OK;
    const CK_RV rv = LoadMechanismTable();
    // A failure is not remembered, so the next query tries again.
    if (rv == CKR_OK) mechanismsLoaded_ = true;
    return rv;
}

CK_RV CTokenWren::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (EnsureMechanismTable() != CKR_OK) return CKR_DEVICE_ERROR;
    const CK_ULONG n = mechanisms_.size();
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    // Nothing is copied unless the whole list fits; the needed count is returned.
    if (*count < n) {
        *count = n;
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    CK_ULONG i = 0;
    for (const auto& entry : mechanisms_) list[i++] = entry.first;
    *count = n;
    return CKR_OK;
}

CK_RV CTokenWren::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if (EnsureMechanismTable() != CKR_OK) return CKR_DEVICE_ERROR;
    const auto it = mechanisms_.find(type);
    if (it == mechanisms_.end()) return CKR_MECHANISM_INVALID;
    *out = it->second;
    return CKR_OK;
}

bool CTokenWren::IsAlgSupported(CK_MECHANISM_TYPE mechanism) {
    if (EnsureMechanismTable() != CKR_OK) return false;
    // Searching only the filled part matters: the zeros behind it would match
    // CKM_RSA_PKCS_KEY_PAIR_GEN, which is 0.
    return std::find(algIds_, algIds_ + algIdCount_, mechanism) != algIds_ + algIdCount_;
}

CK_RV CTokenWren::GetSupportedAlgIds(uint32_t* ids, uint32_t* count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_RV rv = EnsureMechanismTable();
    if (rv != CKR_OK) return rv;
    // Saved before *count is overwritten with the real number, which the caller gets even when the
    // call then fails.
    const uint32_t room = *count;
    *count = algIdCount_;
    if (algIdCount_ > room || (ids == nullptr && algIdCount_ != 0)) return CKR_ARGUMENTS_BAD;
    std::copy(algIds_, algIds_ + algIdCount_, ids);
    return CKR_OK;
}

/*
 * Converts attribute arrays between the caller's CK_ATTRIBUTE form and the serialized bytes that
 * objects keep. On the way in, SerializedTemplate copies the caller's template and points its
 * array entries at buffers of its own; NormalizeEcPoints then does the same for EC points, and
 * data() and count() give the result. On the way out, AnswerArrayValue decodes stored bytes into
 * the caller's array. The rewritten entries point into values_, so the SerializedTemplate must
 * outlive their use.
 */
#include "p11/attribute_arrays.h"

#include <cstring>

#include "common/objects/attr_template.h"
#include "common/util/convert.h"
#include "p11/ec_point_forms.h"

namespace {

// Lengths beyond 32 bits are no array a token could keep.
constexpr CK_ULONG kMaxArrayBytes = 0xFFFFFFFFUL;

}  // namespace

bool IsArrayAttribute(CK_ATTRIBUTE_TYPE type) { return (type & CKF_ARRAY_ATTRIBUTE) != 0; }

CK_RV SerializeArrayValue(const CK_ATTRIBUTE& entry, SecureBytes& out) {
    if (entry.pValue == nullptr && entry.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    // With entries of 24 bytes, as on LP64, a length of 48 is two entries, while 50 leaves a
    // remainder of 2 and is refused.
    if (entry.ulValueLen % sizeof(CK_ATTRIBUTE) != 0 || entry.ulValueLen > kMaxArrayBytes)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_RV rv = EncodeAttrTemplate(static_cast<const CK_ATTRIBUTE*>(entry.pValue),
                                        entry.ulValueLen / sizeof(CK_ATTRIBUTE), out);
    return rv == CKR_OK ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV SerializedTemplate::Build(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    attrs_.assign(attrs, attrs + (attrs != nullptr ? count : 0));
    for (CK_ATTRIBUTE& entry : attrs_) {
        if (!IsArrayAttribute(entry.type)) continue;
        // A deque that grows at its end leaves its elements in place, so the pointers already set
        // in earlier entries stay valid; a vector could move them.
        values_.emplace_back();
        const CK_RV rv = SerializeArrayValue(entry, values_.back());
        if (rv != CKR_OK) return rv;
        entry.pValue = values_.back().empty() ? nullptr : values_.back().data();
        entry.ulValueLen = values_.back().size();
    }
    return CKR_OK;
}

CK_RV SerializedTemplate::NormalizeEcPoints() {
    size_t coordLen = 0;
    // A pass of its own, since CKA_EC_PARAMS may stand after the point. The first one counts;
    // without one coordLen stays 0.
    for (const CK_ATTRIBUTE& entry : attrs_) {
        if (entry.type == CKA_EC_PARAMS) {
            coordLen = EcCoordinateLength(static_cast<const uint8_t*>(entry.pValue),
                                          entry.ulValueLen);
            break;
        }
    }
    for (CK_ATTRIBUTE& entry : attrs_) {
        // An empty point stays empty, as the object's default.
        if (entry.type != CKA_EC_POINT || entry.ulValueLen == 0) continue;
        values_.emplace_back();
        if (!NormalizeEcPoint(static_cast<const uint8_t*>(entry.pValue), entry.ulValueLen,
                              coordLen, values_.back()))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        entry.pValue = values_.back().data();
        entry.ulValueLen = values_.back().size();
    }
    return CKR_OK;
}

bool AnswerArrayValue(CK_ATTRIBUTE& entry, const SecureBytes& stored, ArrayAnswer* answer) {
    std::vector<AttrTemplateEntry> items;
    if (!DecodeAttrTemplate(stored.data(), stored.size(), items)) return false;
    *answer = ArrayAnswer::kDone;
    const CK_ULONG need = items.size() * sizeof(CK_ATTRIBUTE);
    if (entry.pValue == nullptr) {
        entry.ulValueLen = need;
        return true;
    }
    if (entry.ulValueLen < need) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        *answer = ArrayAnswer::kTooSmall;
        return true;
    }
    auto* out = static_cast<CK_ATTRIBUTE*>(entry.pValue);
    for (size_t i = 0; i < items.size(); ++i) {
        CK_ATTRIBUTE& element = out[i];
        element.type = items[i].type;
        // Numbers of the ulong set are kept in 4 bytes and answered whole.
        CK_ULONG wide = 0;
        const uint8_t* value = items[i].value;
        CK_ULONG len = items[i].length;
        // A stored 4-byte 3 becomes a CK_ULONG 3, 8 bytes on LP64. len grows with it, so the size
        // test below asks for the full width.
        if (IsUlongAttrType(items[i].type) && len == sizeof(uint32_t)) {
            uint32_t narrow = 0;
            memcpy(&narrow, value, sizeof(narrow));
            wide = narrow;
            value = reinterpret_cast<const uint8_t*>(&wide);
            len = sizeof(wide);
        }
        if (element.pValue == nullptr) {
            element.ulValueLen = len;
        } else if (element.ulValueLen < len) {
            // The loop goes on after a short buffer, so the other elements are still answered in
            // the same call, and kTooSmall is not reset by them.
            element.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            *answer = ArrayAnswer::kTooSmall;
        } else {
            if (len != 0) memcpy(element.pValue, value, len);
            element.ulValueLen = len;
        }
    }
    entry.ulValueLen = need;
    return true;
}

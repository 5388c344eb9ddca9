// Attributes whose value is an array of attributes (CKA_WRAP_TEMPLATE and the
// other types with CKF_ARRAY_ATTRIBUTE). An application hands them over as an
// array of CK_ATTRIBUTE pointing into its own memory; objects keep them
// serialized (common/objects/attr_template.h), so the operations convert them on the
// way in and out.
#pragma once

#include <deque>
#include <vector>

#include "common/p11_types.h"
#include "common/util/secure_bytes.h"

bool IsArrayAttribute(CK_ATTRIBUTE_TYPE type);

// A caller's template with every array value serialized; the other entries
// point at the caller's values as before.
class SerializedTemplate {
public:
    // CKR_ATTRIBUTE_VALUE_INVALID for an array value that is not a whole
    // number of well-formed entries.
    CK_RV Build(const CK_ATTRIBUTE* attrs, CK_ULONG count);
    // After Build: every CKA_EC_POINT entry in the form objects keep
    // (x || y), for the curve of the template's CKA_EC_PARAMS.
    // CKR_ATTRIBUTE_VALUE_INVALID for a point in no accepted form or of the
    // wrong length for that curve.
    CK_RV NormalizeEcPoints();
    CK_ATTRIBUTE* data() { return attrs_.empty() ? nullptr : attrs_.data(); }
    CK_ULONG count() const { return attrs_.size(); }

private:
    std::vector<CK_ATTRIBUTE> attrs_;
    std::deque<SecureBytes> values_;
};

// The serialized form of one array entry (same codes as Build).
CK_RV SerializeArrayValue(const CK_ATTRIBUTE& entry, SecureBytes& out);

// How an answer went.
enum class ArrayAnswer { kDone, kTooSmall };

// Answers a serialized array into the caller's entry: the entry count in
// bytes of CK_ATTRIBUTE for a size query; else each element gets its type
// and, by the usual rules, its value or length. False when stored is not a
// serialized array.
bool AnswerArrayValue(CK_ATTRIBUTE& entry, const SecureBytes& stored, ArrayAnswer* answer);

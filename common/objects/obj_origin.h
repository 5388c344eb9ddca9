// What a new object's template may say and what the module fills in from
// the way the object came to be. Objects read back from the token keep the
// values they hold and the class defaults; these rules apply to objects made
// by a caller's call only.
#pragma once

#include "common/objects/obj.h"

// How a new key came to be: its history attributes (CKA_ALWAYS_SENSITIVE,
// CKA_NEVER_EXTRACTABLE) follow from it.
enum class ObjOrigin {
    kCreated,    // from the caller's material
    kGenerated,  // made by the module or the card
    kUnwrapped,  // its value came in wrapped
    kDerived,    // from a base key; the derivation refines the history
};

// The template of a new object: CKR_ATTRIBUTE_READ_ONLY for an entry of
// CKA_ALWAYS_SENSITIVE or CKA_NEVER_EXTRACTABLE, and for CKA_TRUSTED TRUE
// unless the security officer is logged in (soSession); else CKR_OK.
CK_RV CheckNewObjectTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count, bool soSession);

// Fills what the template of a new object cannot say: CKA_TRUSTED FALSE
// where the object carries the attribute and the template had no entry of
// it; for private and secret keys the history, FALSE for created and
// unwrapped keys, else CKA_ALWAYS_SENSITIVE = CKA_SENSITIVE and
// CKA_NEVER_EXTRACTABLE = not CKA_EXTRACTABLE. The first failed write is
// returned.
CK_RV SetNewObjectHistory(IObj* obj, const CK_ATTRIBUTE* attrs, CK_ULONG count, ObjOrigin origin);

// A key made from the caller's material must carry what its type needs
// (non-empty): CKR_TEMPLATE_INCOMPLETE when it lacks any of it. Objects that
// are not keys, and key types the module keeps no material of, pass.
CK_RV CheckKeyMaterial(const IObj* obj);

// The attributes a key of that class and type needs; NULL and 0 when none.
const CK_ATTRIBUTE_TYPE* KeyMaterialTypes(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType,
                                          size_t* count);

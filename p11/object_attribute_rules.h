// What the object operations of a session let a caller create, change and
// read: the template checks, the attributes no caller may set and the values
// that never leave the module.
#pragma once

#include <cstddef>

#include "common/objects/obj.h"
#include "common/p11_types.h"

// CKR_ARGUMENTS_BAD for a NULL template with entries, or an entry whose value
// is NULL while its length is not 0; else CKR_OK. With nullValueType given,
// entries of that type may have a NULL value of any length (a search for
// CKA_CONTAINER_NAME with no value asks for any name).
CK_RV CheckTemplateArgs(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                        CK_ATTRIBUTE_TYPE nullValueType = ~CK_ATTRIBUTE_TYPE(0));

// CKR_ATTRIBUTE_VALUE_INVALID for an entry of a CK_BBOOL attribute whose
// length is not 1, or of the ulong set whose value is not a CK_ULONG in 4 or 8
// bytes that fits 32 bits; else CKR_OK. For the templates of new objects.
CK_RV CheckTemplateValueLengths(const CK_ATTRIBUTE* attrs, CK_ULONG count);

// Sum of the entries' value lengths; saturates instead of wrapping.
CK_ULONG TemplateValueBytes(const CK_ATTRIBUTE* attrs, CK_ULONG count);

// The first byte of a boolean template value; an empty value counts as FALSE.
bool TemplateBool(const CK_ATTRIBUTE& entry);

// Attributes that bind an object to what it is or to its key material on the
// card: C_SetAttributeValue refuses them all with CKR_ATTRIBUTE_READ_ONLY.
bool IsReadOnlyAttribute(CK_ATTRIBUTE_TYPE type);

// Values that a sensitive or non-extractable object never gives out: the
// value of any object and the private parts of an RSA private key.
bool IsProtectedValue(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls);

// A boolean attribute of an object, read by its first byte: def when absent
// or empty. False when it cannot be read.
bool ReadObjectBool(const IObj* obj, CK_ATTRIBUTE_TYPE type, CK_BBOOL def, CK_BBOOL* out);

// What the set checks know about the object being changed.
struct SetTarget {
    CK_OBJECT_CLASS cls;
    CK_ULONG certType;
    bool sensitive;
    bool extractable;
    bool isPrivate;
    size_t ecCoordLen_;  // of the key's curve, 0 when unknown
    bool soSession_;     // the security officer is logged in
};

// Judges one entry of a C_SetAttributeValue template against the object:
// CKR_OK when it may be applied, else the code that refuses the template.
CK_RV CheckSetEntry(const SetTarget& target, const CK_ATTRIBUTE& entry);

// The root of every PKCS#11 object of the module and the factory that builds
// objects from templates.
#pragma once

#include "common/p11_types.h"
#include "common/util/secure_bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// A handle and the raw value bytes of its attributes. Types and lengths are
// 32-bit; values of the ulong attribute set are kept as 4 bytes.
class IObj {
public:
    IObj() = default;
    IObj(const IObj&) = delete;
    IObj& operator=(const IObj&) = delete;
    virtual ~IObj();

    uint32_t GetHandle() const { return handle_; }
    void SetHandle(uint32_t handle) { handle_ = handle; }

    // NULL buffer: reports the value's size. A buffer shorter than the value
    // gives CKR_VENDOR_BUFFER_TOO_SMALL and nothing is written; otherwise the
    // whole buffer is zeroed and the value copied to its start. An absent
    // attribute reports length 0 and gives CKR_VENDOR_NOT_FOUND.
    CK_RV GetAttribute(uint32_t type, void* buffer, uint32_t* length) const;
    // Stores a copy of the value, replacing any earlier one. A NULL value
    // with a non-zero length, or an 8-byte value of the ulong attribute set
    // that does not fit 32 bits, is refused with CKR_ARGUMENTS_BAD.
    CK_RV SetAttribute(uint32_t type, const void* data, uint32_t length);
    // Sets every entry in order (the first failure stops), then validates.
    // Types and lengths above 32 bits are refused with CKR_ARGUMENTS_BAD.
    CK_RV SetAttributes(const CK_ATTRIBUTE* attrs, CK_ULONG count);
    bool HasAttribute(CK_ATTRIBUTE_TYPE type) const;
    // Appends the present types in ascending order.
    void ListAttributeTypes(std::vector<uint32_t>& types) const;

    // Removes every attribute; the handle stays.
    virtual void ClearAttributes();
    // Fills the class defaults and checks the required attributes. Here:
    // CKA_CLASS must be present (else CKR_TEMPLATE_INCOMPLETE).
    virtual CK_RV Validate();

protected:
    uint32_t handle_ = 0;
    std::map<uint32_t, SecureBytes> attributes_;
};

using ObjPtr = std::shared_ptr<IObj>;

// Makes an empty object (handle 0, no attributes) of one class.
using ObjCreator = ObjPtr (*)();

// The first entry of that type, or NULL (also for a NULL template).
const CK_ATTRIBUTE* FindTemplateAttribute(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                                          CK_ATTRIBUTE_TYPE type);

// Registers the creator of (object class, subtype): the key type for keys,
// the certificate type for certificates, 0 for data objects. Answers 1, or 0
// when the pair has a creator already (which is kept).
int RegisterObjCreator(CK_OBJECT_CLASS objClass, CK_ULONG subtype, ObjCreator creator);

// Builds an object of the registered class and sets the template on it;
// empty when there is no class or the template is refused.
ObjPtr CreateObj(CK_OBJECT_CLASS objClass, CK_ULONG subtype, const CK_ATTRIBUTE* attrs,
                 CK_ULONG count);

// Takes the class from CKA_CLASS and the subtype from the first
// CKA_KEY_TYPE or CKA_CERTIFICATE_TYPE entry, then CreateObj. The caller's
// template is never written.
ObjPtr CreateObjFromTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count);

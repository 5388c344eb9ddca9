/*
 * Keeps an object's attributes as byte values keyed by 32-bit type, and makes objects through a
 * registry of creator functions. CreateObjFromTemplate reads class and subtype from the template,
 * CreateObj looks up the creator for that pair, and SetAttributes fills the new object and
 * validates it. A failure at any of these steps gives a null pointer, not a partly filled object.
 */
#include "common/objects/obj.h"

#include "common/result_codes.h"
#include "common/util/convert.h"

#include <cstring>

namespace {

constexpr CK_ULONG kMax32 = 0xFFFFFFFFUL;

using CreatorsBySubtype = std::map<CK_ULONG, ObjCreator>;

// Made on first use, so that registrations from static initialisers work in
// whatever order the source files are initialised.
std::map<CK_OBJECT_CLASS, CreatorsBySubtype>& ObjCreatorRegistry() {
    static std::map<CK_OBJECT_CLASS, CreatorsBySubtype> registry;
    return registry;
}

// Reads a 4-byte native-order value.
uint32_t Read32(const void* p) {
    // Copied with memcpy because the caller's pointer need not be aligned for a 32-bit read.
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

IObj::~IObj() = default;

CK_RV IObj::GetAttribute(uint32_t type, void* buffer, uint32_t* length) const {
    if (length == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const auto it = attributes_.find(type);
    if (it == attributes_.end()) {
        *length = 0;
        return CKR_VENDOR_NOT_FOUND;
    }
    const uint32_t size = static_cast<uint32_t>(it->second.size());
    if (buffer == nullptr) {
        *length = size;
        return CKR_OK;
    }
    // The buffer and *length stay as they were, so the needed size is not reported here; a caller
    // learns it by asking with a null buffer.
    if (*length < size) {
        return CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    // Clears the whole buffer the caller announced, so bytes after a shorter value read as zero.
    // It must run before *length is overwritten with the value's size.
    std::memset(buffer, 0, *length);
    if (size != 0) {
        std::memcpy(buffer, it->second.data(), size);
    }
    *length = size;
    return CKR_OK;
}

CK_RV IObj::SetAttribute(uint32_t type, const void* data, uint32_t length) {
    if (data == nullptr && length != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_ULONG stored = length;
    NarrowUlongAttrLen(type, &stored);
    if (stored != length) {
        // An 8-byte CK_ULONG of the ulong set: keep its low 32 bits, but only
        // when nothing is lost.
        uint64_t wide = 0;
        std::memcpy(&wide, data, sizeof(wide));
        if (wide > kMax32) {
            return CKR_ARGUMENTS_BAD;
        }
        const uint32_t narrow = static_cast<uint32_t>(wide);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&narrow);
        attributes_[type] = SecureBytes(bytes, bytes + sizeof(narrow));
        return CKR_OK;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // An empty value is still stored, so HasAttribute is true for it. The separate case also keeps
    // a null data pointer out of the range constructor.
    attributes_[type] = length == 0 ? SecureBytes() : SecureBytes(bytes, bytes + length);
    return CKR_OK;
}

// Stops at the first entry that fails and keeps those already set, so a caller that gets an error
// should not go on with the object. If a type occurs twice, the later value replaces the earlier.
CK_RV IObj::SetAttributes(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (count > 0 && attrs == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        // Checked before the casts below, which would turn type 0x100000003 into 3.
        if (a.type > kMax32 || a.ulValueLen > kMax32) {
            return CKR_ARGUMENTS_BAD;
        }
        const CK_RV rv = SetAttribute(static_cast<uint32_t>(a.type), a.pValue,
                                      static_cast<uint32_t>(a.ulValueLen));
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // Runs once, after the last entry, so the order of the template does not matter.
    return Validate();
}

bool IObj::HasAttribute(CK_ATTRIBUTE_TYPE type) const {
    return type <= kMax32 && attributes_.count(static_cast<uint32_t>(type)) != 0;
}

// Adds to the list without clearing it first.
void IObj::ListAttributeTypes(std::vector<uint32_t>& types) const {
    for (const auto& entry : attributes_) {
        types.push_back(entry.first);
    }
}

void IObj::ClearAttributes() {
    attributes_.clear();
}

CK_RV IObj::Validate() {
    return HasAttribute(CKA_CLASS) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

const CK_ATTRIBUTE* FindTemplateAttribute(const CK_ATTRIBUTE* attrs, CK_ULONG count,
                                          CK_ATTRIBUTE_TYPE type) {
    if (attrs == nullptr) {
        return nullptr;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attrs[i].type == type) {
            return &attrs[i];
        }
    }
    return nullptr;
}

int RegisterObjCreator(CK_OBJECT_CLASS objClass, CK_ULONG subtype, ObjCreator creator) {
    // The first registration for a class and subtype stays: emplace does not replace it, and the
    // later caller gets 0.
    return ObjCreatorRegistry()[objClass].emplace(subtype, creator).second ? 1 : 0;
}

ObjPtr CreateObj(CK_OBJECT_CLASS objClass, CK_ULONG subtype, const CK_ATTRIBUTE* attrs,
                 CK_ULONG count) {
    // Looked up with find, so asking for an unknown class or subtype adds no empty entry to the
    // registry.
    const auto& registry = ObjCreatorRegistry();
    const auto byClass = registry.find(objClass);
    if (byClass == registry.end()) {
        return nullptr;
    }
    const auto bySubtype = byClass->second.find(subtype);
    if (bySubtype == byClass->second.end() || bySubtype->second == nullptr) {
        return nullptr;
    }
    ObjPtr obj = bySubtype->second();
    if (!obj || obj->SetAttributes(attrs, count) != CKR_OK) {
        return nullptr;
    }
    return obj;
}

ObjPtr CreateObjFromTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs == nullptr) {
        return nullptr;
    }
    // Lengths are narrowed on local copies: the caller's template stays as
    // it was.
    CK_ULONG subtype = 0;
    // Takes the first key or certificate type that has a value of usable length and skips the
    // others. Without one the subtype stays 0, which is also what a class without subtypes is
    // looked up under.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (a.type != CKA_KEY_TYPE && a.type != CKA_CERTIFICATE_TYPE) {
            continue;
        }
        CK_ULONG len = a.ulValueLen;
        NarrowUlongAttrLen(a.type, &len);
        if (a.pValue != nullptr && len == sizeof(uint32_t)) {
            subtype = Read32(a.pValue);
            break;
        }
    }
    const CK_ATTRIBUTE* cls = FindTemplateAttribute(attrs, count, CKA_CLASS);
    if (cls == nullptr || cls->pValue == nullptr) {
        return nullptr;
    }
    CK_ULONG clsLen = cls->ulValueLen;
    NarrowUlongAttrLen(cls->type, &clsLen);
    if (clsLen != sizeof(uint32_t)) {
        return nullptr;
    }
    // Only the first four bytes of the class are read here, even if the caller passed eight.
    // SetAttribute later looks at the full value and refuses one above 32 bits, so no object comes
    // of it.
    return CreateObj(Read32(cls->pValue), subtype, attrs, count);
}

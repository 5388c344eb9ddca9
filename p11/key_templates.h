// The working templates of key generation: the caller's entries followed by
// the ones the module adds (class, key type, curve), each added entry owning
// its value. Held in a vector, so a caller template of any length fits.
#pragma once

#include <deque>
#include <vector>

#include "common/p11_types.h"
#include "common/util/secure_bytes.h"

class WorkingTemplate {
public:
    WorkingTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count);
    WorkingTemplate(const WorkingTemplate&) = delete;
    WorkingTemplate& operator=(const WorkingTemplate&) = delete;

    bool Has(CK_ATTRIBUTE_TYPE type) const;
    // Appends the entry when the template has none of its type.
    void AddUlongIfMissing(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void AddBytesIfMissing(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE& source);

    const CK_ATTRIBUTE* data() const { return attrs_.empty() ? nullptr : attrs_.data(); }
    CK_ULONG count() const { return attrs_.size(); }

private:
    std::vector<CK_ATTRIBUTE> attrs_;
    std::deque<CK_ULONG> ulongs_;
    std::deque<SecureBytes> bytes_;
};

// Key type of a secret-key generation mechanism; false when the mechanism
// generates no key type the module knows.
bool SecretKeyTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* keyType);

// Key type of a key-pair generation mechanism; false for any other (the
// algorithm factory then refuses the mechanism).
bool KeyPairTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* keyType);

// Only the card's key import says where a key's material lies: a caller
// template naming CKA_VENDOR_KEY_FID is refused with CKR_ATTRIBUTE_READ_ONLY.
bool NamesKeyFile(const CK_ATTRIBUTE* attrs, CK_ULONG count);

// Whether the first CKA_TOKEN entry of a template is TRUE.
bool TemplateAsksToken(const CK_ATTRIBUTE* attrs, CK_ULONG count);

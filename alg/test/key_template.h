// Key objects for the key-management tests, set from a PKCS#11 template
// through the object model's generic path (IObj::SetAttributes), with the
// attribute widths an application uses (8-byte CK_ULONG values).
#pragma once

#include "alg/test/test_util.h"
#include "common/objects/obj.h"

#include <memory>
#include <vector>

namespace alg_test {

class KeyTemplate {
public:
    // A later entry of a type already present replaces it when set.
    KeyTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const alg_test::Bytes& value) {
        entries_.push_back({type, value});
        return *this;
    }
    KeyTemplate& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        return Bytes(type, alg_test::Bytes(p, p + sizeof(value)));
    }
    KeyTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        return Bytes(type, {static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)});
    }
    // Drops every entry of that type.
    KeyTemplate& Without(CK_ATTRIBUTE_TYPE type) {
        std::vector<Entry> kept;
        for (const Entry& e : entries_) {
            if (e.type != type) kept.push_back(e);
        }
        entries_.swap(kept);
        return *this;
    }
    // The object, or empty when the object model refuses the template.
    std::shared_ptr<IObj> Make() const {
        std::vector<CK_ATTRIBUTE> attrs;
        for (const Entry& e : entries_) {
            attrs.push_back(CK_ATTRIBUTE{e.type, const_cast<uint8_t*>(e.value.data()),
                                         e.value.size()});
        }
        auto obj = std::make_shared<IObj>();
        const CK_RV rv = obj->SetAttributes(attrs.data(), attrs.size());
        return rv == CKR_OK ? obj : nullptr;
    }

private:
    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        alg_test::Bytes value;
    };
    std::vector<Entry> entries_;
};

}  // namespace alg_test

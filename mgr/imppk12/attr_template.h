// A PKCS#11 template built attribute by attribute in the order it is passed.
// Numbers and flags live in the template; byte strings stay with the caller,
// who keeps them alive while the template is used.
#ifndef MGR_IMPPK12_ATTR_TEMPLATE_H
#define MGR_IMPPK12_ATTR_TEMPLATE_H

#include <deque>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

class AttrTemplate {
public:
    void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        ulongs_.push_back(value);
        Add(type, &ulongs_.back(), sizeof(CK_ULONG));
    }
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value) {
        bools_.push_back(value ? CK_TRUE : CK_FALSE);
        Add(type, &bools_.back(), sizeof(CK_BBOOL));
    }
    template <class Bytes>
    void AddBytes(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
        Add(type, const_cast<typename Bytes::value_type*>(value.data()), value.size());
    }

    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG size() const { return attrs_.size(); }

private:
    void Add(CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length) {
        attrs_.push_back(CK_ATTRIBUTE{type, value, length});
    }

    std::deque<CK_ULONG> ulongs_;
    std::deque<CK_BBOOL> bools_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

#endif  // MGR_IMPPK12_ATTR_TEMPLATE_H

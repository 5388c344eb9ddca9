// A store over the shared file cache of a card of files held in memory, for
// the object-store tests.
#pragma once

#include "common/auth_manager.h"
#include "common/cache/file_cache_shm.h"
#include "common/fs/file_system_wren.h"
#include "common/obj_access_word.h"
#include "common/obj_store/store_wren.h"
#include "common/objects/obj.h"
#include "testing/fake_file_token.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace store_test {

using Bytes = std::vector<uint8_t>;

// Answers whether the user is logged in.
class LoginState : public IAuthManager {
public:
    // Set directly by a test; Login and Logout do not change it.
    bool userIn = false;
    // Any type other than CKU_SO gets the user PIN's id.
    CK_RV GetPinId(CK_USER_TYPE type, uint32_t* id) override {
        *id = type == CKU_SO ? SO_PIN_ID : USER_PIN_ID;
        return CKR_OK;
    }
    // The second field carries the login state: 1 only for the user PIN while userIn is set. The
    // SO PIN gets 0 whatever the flag says, so this class cannot play a logged-in SO.
    CK_RV GetPinInfo(uint32_t id, PinInfo* out) override {
        *out = PinInfo{2, id == USER_PIN_ID && userIn ? 1u : 0u, 4, 16};
        return CKR_OK;
    }
    CK_RV GetPinIdByRef(int32_t, uint32_t*) override { return kNo; }
    CK_RV GetChallenge(uint8_t*, uint32_t) override { return kNo; }
    CK_RV DiscardChallenge() override { return kNo; }
    CK_RV Login(uint32_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV VerifyResponse(uint32_t, const uint8_t*, uint32_t) override { return kNo; }
    void Logout(uint32_t) override {}
    CK_RV ChangePin(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
        return kNo;
    }
    CK_RV InitPin(uint32_t, const uint8_t*, uint32_t) override { return kNo; }
    CK_RV GetMaxTries(uint32_t, int32_t*) override { return kNo; }
    CK_RV GetTriesLeft(uint32_t, int32_t*) override { return kNo; }
    CK_RV GetCachedPinKey(uint8_t*, int32_t*) override { return kNo; }
    CK_RV RewritePin(uint32_t, uint32_t, uint32_t) override { return kNo; }

private:
    static constexpr CK_RV kNo = CKR_VENDOR_NOT_SUPPORTED;
};

// A card of files that lists its file ids and has a login state.
class StoreCard : public testing_support::FakeFileToken {
public:
    LoginState login;
    // The ids are the keys of the in-memory files, so the directory file is listed too once the
    // card is formatted.
    CK_RV ListFiles(std::vector<uint16_t>& fids) override {
        fids.clear();
        for (const auto& f : files) fids.push_back(f.first);
        return CKR_OK;
    }
    IAuthManager* GetAuthManager() override { return &login; }
    // Card transactions are granted (the store's tidy runs in one).
    bool transactions = false;
    // While the flag is off, the base class gives the answer. Both calls test the same flag, so it
    // should not change between a begin and its end.
    CK_RV BeginTransaction() override {
        return transactions ? CKR_OK : FakeFileToken::BeginTransaction();
    }
    CK_RV EndTransaction() override {
        return transactions ? CKR_OK : FakeFileToken::EndTransaction();
    }
};

// A blank directory file with the directory "pkcs11".
inline void FormatStoreCard(StoreCard& card) {
    // Each record starts as zeros and only the first is filled in, with the directory's name and
    // id.
    Bytes dir(kFsRecordCount * kDirRecordBytes, 0);
    DirRecord rec{};
    rec.fid = DIRECTORY_FID;
    std::memcpy(rec.dir, "pkcs11", 6);
    EncodeDirRecord(rec, dir.data());
    // This goes straight into the card's files, past the cache, so tests format the card before
    // they build Layers on it.
    card.files[DIR_FILE_FID] = dir;
}

// The layers of one process over a card.
struct Layers {
    // Two Layers with the same token id share one cache segment, which lets a test play two
    // processes inside one. The card is held by pointer and must outlive them.
    Layers(StoreCard& card, const std::string& tokenId)
        : cache(&card, tokenId),
          fs(&cache, &card, DIR_FILE_FID, tokenId),
          store(&fs, &card, tokenId) {}
    // The order of these members matters: each is built with a pointer to the ones before it, and
    // they are destroyed in reverse.
    CFileCacheShm cache;
    CFileSystemWren fs;
    CStoreWren store;
};

// Template values kept alive for CreateObjFromTemplate.
class Tmpl {
public:
    // Copies the bytes of v at the full width of CK_ULONG, so the caller's variable need not live
    // on.
    Tmpl& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        values_.emplace_back(reinterpret_cast<const uint8_t*>(&v),
                             reinterpret_cast<const uint8_t*>(&v) + sizeof(v));
        types_.push_back(type);
        return *this;
    }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool v) { return Raw(type, {v ? uint8_t{1} : uint8_t{0}}); }
    Tmpl& Text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
        return Raw(type, Bytes(s.begin(), s.end()));
    }
    Tmpl& Raw(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
        values_.push_back(v);
        types_.push_back(type);
        return *this;
    }
    // The attributes point into values_, so they are good only while this Tmpl lives and nothing
    // more is added. An empty value is passed as a null pointer with length 0. The result can be
    // empty, which is why the helpers below test it before they set a handle.
    ObjPtr Make() {
        std::vector<CK_ATTRIBUTE> attrs;
        for (size_t i = 0; i < types_.size(); ++i) {
            attrs.push_back({types_[i], values_[i].empty() ? nullptr : values_[i].data(),
                             values_[i].size()});
        }
        return CreateObjFromTemplate(attrs.data(), attrs.size());
    }

private:
    // Parallel lists: entry i of one belongs to entry i of the other, so each setter appends to
    // both.
    std::vector<CK_ATTRIBUTE_TYPE> types_;
    std::vector<Bytes> values_;
};

// The object has no CKA_VALUE. With onToken false it is a session object rather than a token
// object.
inline ObjPtr DataObj(const std::string& label, uint32_t handle, bool onToken = true) {
    ObjPtr o = Tmpl()
                   .Ulong(CKA_CLASS, CKO_DATA)
                   .Bool(CKA_TOKEN, onToken)
                   .Text(CKA_LABEL, label)
                   .Make();
    if (o) o->SetHandle(handle);
    return o;
}

// A fid of 0 leaves the key file attribute out altogether, giving a key that names no key file.
inline ObjPtr KeyObj(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, uint32_t fid, uint32_t handle) {
    Tmpl t;
    t.Ulong(CKA_CLASS, cls).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, true);
    if (fid != 0) t.Ulong(CKA_VENDOR_KEY_FID, fid);
    ObjPtr o = t.Make();
    if (o) o->SetHandle(handle);
    return o;
}

// The first call, without a buffer, asks for the length and the second fills the string. A null
// object, a failed query and an empty label all give "", so a test cannot tell them apart by this.
inline std::string Label(const ObjPtr& o) {
    uint32_t len = 0;
    if (!o || o->GetAttribute(CKA_LABEL, nullptr, &len) != CKR_OK) return "";
    std::string s(len, '\0');
    if (len != 0) o->GetAttribute(CKA_LABEL, &s[0], &len);
    return s;
}

// One object-file record.
inline Bytes Rec(uint32_t type, std::initializer_list<uint8_t> value) {
    // Type and length go out low byte first, then the value: Rec(CKA_TOKEN, {1}) is 01 00 00 00,
    // 01 00 00 00, 01, nine bytes.
    Bytes r;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(type >> (8 * i)));
    const uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(n >> (8 * i)));
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// Joins the parts as given, without sorting, so the caller keeps the records in ascending type
// order where that matters.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace store_test

#include "common/obj_store/store_wren.h"

#include "common/auth_manager.h"
#include "common/cache/cache_lock_hold.h"
#include "common/fs/file_system.h"
#include "common/obj_access_word.h"
#include "common/objects/obj_attr.h"
#include "common/token.h"
#include "common/token/token_wren_files.h"
#include "common/util/secure_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

const char* const STORE_DIR_NAME = "pkcs11";
const char* const STORE_MUTEX_PREFIX = "storewren_write_mutex_";

namespace {

constexpr size_t kRecordHeader = 8;  // type and length, 4 bytes each

// Attributes of a private key that never leave the card once the key has a
// card key file.
const CK_ATTRIBUTE_TYPE kRsaSecretParts[] = {
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
    CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT,
};
const CK_ATTRIBUTE_TYPE kEcSecretParts[] = {CKA_VALUE};

struct ClassPrefix {
    uint32_t objClass;
    const char* prefix;
};
const ClassPrefix kPrefixes[] = {
    {CKO_DATA, "data"},
    {CKO_CERTIFICATE, "cert"},
    {CKO_PUBLIC_KEY, "pubk"},
    {CKO_PRIVATE_KEY, "prvk"},
    {CKO_SECRET_KEY, "seck"},
};
constexpr size_t kPrefixLen = 4;

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool IsKeyClass(uint32_t objClass) {
    return objClass == CKO_PUBLIC_KEY || objClass == CKO_PRIVATE_KEY ||
           objClass == CKO_SECRET_KEY;
}

template <size_t N>
bool InList(const CK_ATTRIBUTE_TYPE (&list)[N], uint32_t type) {
    for (CK_ATTRIBUTE_TYPE t : list) {
        if (t == type) return true;
    }
    return false;
}

// The types left out of the object's file.
bool IsWithheld(const IObj& obj, uint32_t type) {
    CK_ULONG objClass = 0, keyType = 0;
    uint32_t keyFid = 0;
    if (GetAttrUlong(&obj, CKA_CLASS, &objClass) != CKR_OK || objClass != CKO_PRIVATE_KEY) {
        return false;
    }
    if (GetAttrKeyFid(&obj, keyFid) != CKR_OK || keyFid == 0) return false;
    if (GetAttrUlong(&obj, CKA_KEY_TYPE, &keyType) != CKR_OK) return false;
    if (keyType == CKK_RSA) return InList(kRsaSecretParts, type);
    if (keyType == CKK_EC) return InList(kEcSecretParts, type);
    return false;
}

// The key's card file id, 0 when it has none.
uint32_t KeyFidOf(const IObj* obj) {
    uint32_t fid = 0;
    if (GetAttrKeyFid(obj, fid) != CKR_OK) fid = 0;
    return fid;
}

// The same object: the same instance, or the same handle (0 is no handle:
// objects another process made carry it until they are reported).
bool SameObject(const ObjPtr& a, const ObjPtr& b) {
    if (!a || !b) return false;
    return a == b || (a->GetHandle() != 0 && a->GetHandle() == b->GetHandle());
}

// Holds the store mutex for a scope.
class StoreLock {
public:
    explicit StoreLock(CProcessMutex& mutex) : mutex_(mutex), ok_(mutex.Lock() == IPC_OK) {}
    ~StoreLock() {
        if (ok_) mutex_.Unlock();
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return ok_; }

private:
    CProcessMutex& mutex_;
    bool ok_;
};

}  // namespace

// ---- Object files ----

CK_RV SerializeObjFile(const IObj& obj, std::vector<uint8_t>& out) {
    std::vector<uint32_t> types;
    obj.ListAttributeTypes(types);
    std::vector<uint32_t> kept;
    std::vector<uint32_t> lengths;
    size_t total = 0;
    for (uint32_t type : types) {
        uint32_t len = 0;
        const CK_RV rv = obj.GetAttribute(type, nullptr, &len);
        if (rv != CKR_OK) return rv;
        if (len == 0 || IsWithheld(obj, type)) continue;
        kept.push_back(type);
        lengths.push_back(len);
        total += kRecordHeader + len;
    }
    if (total > UINT32_MAX) return CKR_DEVICE_MEMORY;
    std::vector<uint8_t> bytes(total);
    size_t index = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        PutLe32(bytes.data() + index, kept[i]);
        PutLe32(bytes.data() + index + 4, lengths[i]);
        index += kRecordHeader;
        uint32_t len = lengths[i];
        const CK_RV rv = obj.GetAttribute(kept[i], bytes.data() + index, &len);
        if (rv != CKR_OK || len != lengths[i]) return CKR_GENERAL_ERROR;
        index += len;
    }
    if (index != total) return CKR_GENERAL_ERROR;
    out.swap(bytes);
    return CKR_OK;
}

ObjPtr ParseObjFile(const std::vector<uint8_t>& bytes) {
    const size_t size = bytes.size();
    const uint8_t* base = bytes.data();
    std::vector<CK_ATTRIBUTE> tmpl;
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < kRecordHeader) return nullptr;
        const uint32_t type = GetLe32(base + pos);
        const size_t len = GetLe32(base + pos + 4);
        pos += kRecordHeader;
        if (len > size - pos) return nullptr;
        CK_ATTRIBUTE a;
        a.type = type;
        a.pValue = len != 0 ? const_cast<uint8_t*>(base + pos) : nullptr;
        a.ulValueLen = len;
        tmpl.push_back(a);
        pos += len;
    }
    if (tmpl.empty()) return nullptr;
    return CreateObjFromTemplate(tmpl.data(), tmpl.size());
}

const char* ObjFilePrefix(uint32_t objClass) {
    for (const ClassPrefix& p : kPrefixes) {
        if (p.objClass == objClass) return p.prefix;
    }
    return nullptr;
}

int ParseObjFileName(const std::string& name) {
    if (name.size() != kObjFileNameLen) return -1;
    bool known = false;
    for (const ClassPrefix& p : kPrefixes) {
        if (name.compare(0, kPrefixLen, p.prefix) == 0) known = true;
    }
    if (!known) return -1;
    int n = 0;
    for (size_t i = kPrefixLen; i < kObjFileNameLen; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

namespace {

constexpr const char* kPendingPublicPrefix = "pubk";
constexpr const char* kPendingPrivatePrefix = "prvk";
constexpr size_t kObjFileDigits = kObjFileNameLen - kPrefixLen;

bool AllDigits(const std::string& s, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// The number of an object file or of a pending pair's public file; -1 for
// any other name.
int ObjFileNumber(const std::string& name) {
    std::string own;
    if (ParsePendingPairName(name, &own, nullptr)) return ParseObjFileName(own);
    return ParseObjFileName(name);
}

}  // namespace

std::string PendingPairName(const std::string& publicName, const std::string& privateName) {
    return publicName + privateName.substr(kPrefixLen);
}

bool ParsePendingPairName(const std::string& name, std::string* publicName,
                          std::string* privateName) {
    if (name.size() != kObjFileNameLen + kObjFileDigits) return false;
    if (name.compare(0, kPrefixLen, kPendingPublicPrefix) != 0) return false;
    if (!AllDigits(name, kPrefixLen, kObjFileDigits * 2)) return false;
    if (publicName != nullptr) *publicName = name.substr(0, kObjFileNameLen);
    if (privateName != nullptr) {
        *privateName = kPendingPrivatePrefix + name.substr(kObjFileNameLen);
    }
    return true;
}

// ---- The store ----

std::string CStoreWren::MutexName(const std::string& tokenId) {
    return STORE_MUTEX_PREFIX + tokenId;
}

CStoreWren::CStoreWren(IFileSystem* fs, IToken* token, const std::string& tokenId)
    : fs_(fs), token_(token), tokenId_(tokenId) {
    (void)OpenOrCreateProcessMutex(mutex_, MutexName(tokenId));
}

CStoreWren::~CStoreWren() = default;

CStoreWren::EntryList* CStoreWren::ListOf(uint32_t objClass) {
    switch (objClass) {
    case CKO_DATA: return &data_;
    case CKO_CERTIFICATE: return &certs_;
    case CKO_PUBLIC_KEY: return &publicKeys_;
    case CKO_PRIVATE_KEY: return &privateKeys_;
    case CKO_SECRET_KEY: return &secretKeys_;
    default: return nullptr;
    }
}

std::vector<CStoreWren::EntryList*> CStoreWren::ListsInLookupOrder() {
    return {&certs_, &publicKeys_, &privateKeys_, &data_, &secretKeys_};
}

StoreEntry* CStoreWren::FindByFileName(const std::string& name) {
    for (EntryList* list : ListsInLookupOrder()) {
        for (StoreEntry& e : *list) {
            if (e.fileName == name) return &e;
        }
    }
    return nullptr;
}

StoreEntry* CStoreWren::FindByHandle(const ObjPtr& obj, EntryList** owner) {
    for (EntryList* list : ListsInLookupOrder()) {
        for (StoreEntry& e : *list) {
            if (SameObject(e.obj, obj)) {
                if (owner != nullptr) *owner = list;
                return &e;
            }
        }
    }
    return nullptr;
}

CK_RV CStoreWren::MergeObject(ObjPtr& dst, const ObjPtr& src) {
    if (!src) {
        dst.reset();
        return CKR_OK;
    }
    if (!dst) {
        dst = src;
        return CKR_OK;
    }
    dst->ClearAttributes();
    std::vector<uint32_t> types;
    src->ListAttributeTypes(types);
    for (uint32_t type : types) {
        SecureBytes value;
        CK_RV rv = GetAttrBytes(src.get(), type, value);
        if (rv != CKR_OK) return rv;
        rv = dst->SetAttribute(type, value.data(), static_cast<uint32_t>(value.size()));
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

bool CStoreWren::IsLoggedIn() {
    IAuthManager* auth = token_ != nullptr ? token_->GetAuthManager() : nullptr;
    if (auth == nullptr) return false;
    for (CK_USER_TYPE user : {CKU_USER, CKU_SO}) {
        uint32_t id = 0;
        PinInfo info{};
        if (auth->GetPinId(user, &id) != CKR_OK) continue;
        if (auth->GetPinInfo(id, &info) != CKR_OK) continue;
        if ((info.flags & 1u) != 0) return true;
    }
    return false;
}

bool CStoreWren::NeedsParse(const StoreEntry& entry, uint32_t counter) const {
    return counter != entry.counter;
}

bool CStoreWren::BeginTidy(std::vector<uint16_t>* cardFids) {
    if (token_ == nullptr || token_->ListFiles(*cardFids) != CKR_OK) return false;
    if (fs_->Tidy(*cardFids) != CKR_OK) return false;
    FinishPendingPairs();
    return true;
}

void CStoreWren::FinishPendingPairs() {
    std::vector<std::string> dirs, files;
    if (fs_->ListDir(STORE_DIR_NAME, dirs, files, nullptr) != CKR_OK) return;
    const std::set<std::string> listed(files.begin(), files.end());
    for (const std::string& name : files) {
        std::string own, partner;
        if (!ParsePendingPairName(name, &own, &partner)) continue;
        // With its private file the pair is whole and the public file takes
        // its own name; without it the pair never was, and its key files
        // go with the sweep below.
        if (listed.count(partner) != 0) {
            if (listed.count(own) == 0) (void)fs_->RenameFile(STORE_DIR_NAME, name, own);
        } else {
            (void)fs_->DeleteFile(STORE_DIR_NAME, name);
        }
    }
}

void CStoreWren::SweepKeyFiles(const std::vector<uint16_t>& cardFids) {
    std::set<uint32_t> named;
    for (EntryList* list : ListsInLookupOrder()) {
        for (const StoreEntry& e : *list) named.insert(KeyFidOf(e.obj.get()));
    }
    for (uint16_t fid : cardFids) {
        bool keyFile = false;
        for (uint32_t first : {kPubKeyFidFirst, kPrvKeyFidFirst}) {
            keyFile = keyFile || (fid >= first && (fid - first) % kKeyFidStep == 0 &&
                                  (fid - first) / kKeyFidStep < kKeyFidCount);
        }
        if (!keyFile || fid == PIN_LIMITS_FID || named.count(fid) != 0) continue;
        // Ids this store handed out belong to an operation of this process.
        if (keyFidsOut_.count(fid) != 0) continue;
        // One that cannot be deleted stays; key-id allocation passes it by.
        (void)token_->DeleteFile(fid);
    }
}

CK_RV CStoreWren::SyncLocked() {
    if (fs_ == nullptr) return CKR_GENERAL_ERROR;
    // The tidy runs inside a card transaction, which every writer holds
    // for a whole operation: what it finds unfinished is a leftover.
    std::vector<uint16_t> cardFids;
    // It waits for a login, without which the card deletes nothing, and
    // then runs once whatever it finds.
    bool tidy = !tidyTried_ && IsLoggedIn();
    if (tidy) tidyTried_ = true;
    // What dead writers left in the shared cache needs no login: the first
    // sync gives their entries and heap blocks back, whoever is logged in.
    const bool drop = !unfinishedDropped_;
    const bool held = (tidy || drop) && token_ != nullptr && token_->BeginTransaction() == CKR_OK;
    TransactionGuard transaction(held ? token_ : nullptr);
    if (held && drop) unfinishedDropped_ = fs_->DropUnfinished() == CKR_OK;
    tidy = held && tidy && BeginTidy(&cardFids);
    // One cache lock for the listing and every read of the pass.
    CacheLockHold<IFileSystem> hold(fs_);
    for (EntryList* list : ListsInLookupOrder()) {
        for (StoreEntry& e : *list) e.seen = 0;
    }
    std::vector<std::string> dirs, files;
    CK_RV rv = fs_->ListDir(STORE_DIR_NAME, dirs, files, nullptr);
    if (rv != CKR_OK) return rv;

    // Key files are swept only when every object could be read.
    bool allRead = true;
    const std::set<std::string> listed(files.begin(), files.end());
    for (const std::string& name : files) {
        std::string partner;
        // Half of a pair still being written, or never finished: not an
        // object (yet).
        if (ParsePendingPairName(name, nullptr, &partner) && listed.count(partner) == 0) continue;
        StoreEntry* entry = FindByFileName(name);
        std::vector<uint8_t> bytes;
        uint32_t counter = 0;
        if (fs_->ReadFile(STORE_DIR_NAME, name, 0, bytes, &counter) != CKR_OK) {
            // A listed file that cannot be read this time (a card error)
            // keeps its entry: the object is still on the token.
            if (entry != nullptr) entry->seen = 1;
            allRead = false;
            continue;
        }
        // A file whose counter has not moved holds the bytes its entry was
        // made from: it is read (the same reads as always) but not parsed.
        if (entry != nullptr && !entry->reread_ && !NeedsParse(*entry, counter)) {
            entry->seen = 1;
            continue;
        }
        ObjPtr parsed = ParseObjFile(bytes);
        if (!parsed) {
            allRead = false;
            continue;
        }
        if (entry == nullptr) {
            CK_ULONG objClass = 0;
            if (GetAttrUlong(parsed.get(), CKA_CLASS, &objClass) != CKR_OK) continue;
            EntryList* list = ListOf(static_cast<uint32_t>(objClass));
            if (list == nullptr) continue;
            StoreEntry e;
            e.obj = parsed;
            e.fileName = name;
            e.counter = counter;
            list->push_back(e);
            continue;
        }
        entry->seen = 1;
        // Any other counter is a change: a reset cache starts again from 0.
        if (counter == entry->counter && !entry->reread_) continue;
        if (entry->reread_) {
            // The writer's object holds what it failed to write: it takes
            // the file's content back, as another process would.
            entry->reread_ = false;
            if (entry->state == STORE_ENTRY_NEW && entry->obj) entry->state = STORE_ENTRY_CHANGED;
        }
        if (entry->state == STORE_ENTRY_REPORTED) entry->state = STORE_ENTRY_CHANGED;
        parsed->SetHandle(entry->obj ? entry->obj->GetHandle() : 0);
        entry->counter = counter;
        if (entry->state == STORE_ENTRY_CHANGED) {
            (void)MergeObject(entry->obj, parsed);
        } else if (!entry->obj) {
            entry->obj = parsed;
        }
    }

    for (EntryList* list : ListsInLookupOrder()) {
        for (auto it = list->begin(); it != list->end();) {
            it = it->seen == 0 ? list->erase(it) : std::next(it);
        }
    }
    if (tidy && allRead) SweepKeyFiles(cardFids);
    return CKR_OK;
}

CK_RV CStoreWren::Sync(int reload) {
    StoreLock lock(mutex_);
    if (!lock.ok()) return CKR_CANT_LOCK;
    if (reload == 0) return SyncLocked();
    if (fs_ == nullptr || fs_->Reload(true) != CKR_OK) return CKR_DEVICE_ERROR;
    for (EntryList* list : ListsInLookupOrder()) list->clear();
    return CKR_OK;
}

CK_RV CStoreWren::GetChanges(const std::vector<ObjPtr>& current, std::vector<ObjPtr>& added,
                             std::vector<ObjPtr>& removed, std::vector<ObjPtr>& changed) {
    StoreLock lock(mutex_);
    if (!lock.ok()) return CKR_CANT_LOCK;
    const CK_RV rv = SyncLocked();
    if (rv != CKR_OK) return rv;

    // Sorted handle lists: a sync runs on every call, over every object.
    std::vector<uint32_t> held;
    held.reserve(current.size());
    for (const ObjPtr& obj : current) {
        if (obj && obj->GetHandle() != 0) held.push_back(obj->GetHandle());
    }
    std::sort(held.begin(), held.end());
    std::vector<uint32_t> stored;
    for (EntryList* list : ListsInLookupOrder()) {
        for (const StoreEntry& e : *list) {
            if (e.obj) stored.push_back(e.obj->GetHandle());
        }
    }
    std::sort(stored.begin(), stored.end());
    const auto holds = [](const std::vector<uint32_t>& sorted, uint32_t handle) {
        return std::binary_search(sorted.begin(), sorted.end(), handle);
    };
    for (const ObjPtr& obj : current) {
        if (obj && !holds(stored, obj->GetHandle())) removed.push_back(obj);
    }
    for (EntryList* list : ListsInLookupOrder()) {
        for (StoreEntry& e : *list) {
            if (e.state == STORE_ENTRY_CHANGED && e.obj) {
                changed.push_back(e.obj);
            } else if (e.state == STORE_ENTRY_NEW && e.obj && !holds(held, e.obj->GetHandle())) {
                added.push_back(e.obj);
            }
            e.state = STORE_ENTRY_REPORTED;
        }
    }
    return CKR_OK;
}

CK_RV CStoreWren::AllocObjFileName(uint32_t objClass, std::string& name) {
    name.clear();
    const char* prefix = ObjFilePrefix(objClass);
    EntryList* list = ListOf(objClass);
    if (prefix == nullptr || list == nullptr) return CKR_GENERAL_ERROR;
    if (fs_ == nullptr) return CKR_GENERAL_ERROR;
    std::vector<std::string> dirs, files;
    CK_RV rv = fs_->ListDir(STORE_DIR_NAME, dirs, files, nullptr);
    if (rv != CKR_OK) return rv;

    std::set<int> taken;
    for (const StoreEntry& e : *list) {
        const int n = ObjFileNumber(e.fileName);
        if (n < 0) return CKR_GENERAL_ERROR;
        taken.insert(n);
    }
    // Files of the directory hold their numbers too, a pending pair's public
    // file included.
    for (const std::string& f : files) {
        if (f.compare(0, kPrefixLen, prefix) == 0 && ObjFileNumber(f) >= 0) {
            taken.insert(ObjFileNumber(f));
        }
    }
    for (int n = kObjFileNumberFirst; n <= kObjFileNumberLast; ++n) {
        if (taken.count(n) != 0) continue;
        char candidate[kObjFileNameLen + 1];
        std::snprintf(candidate, sizeof(candidate), "%s%04d", prefix, n);
        name = candidate;
        return CKR_OK;
    }
    // Every number of the class is taken.
    return CKR_DEVICE_MEMORY;
}

void CStoreWren::ReplaceEntry(EntryList* list, const ObjPtr& obj, const std::string& name) {
    StoreEntry fresh;
    fresh.obj = obj;
    fresh.fileName = name;
    for (auto it = list->begin(); it != list->end();) {
        it = SameObject(it->obj, obj) ? list->erase(it) : std::next(it);
    }
    list->push_back(fresh);
}

CK_RV CStoreWren::StoreObj(ObjPtr obj) {
    if (!obj) return CKR_ARGUMENTS_BAD;
    CK_BBOOL onToken = CK_FALSE;
    CK_RV rv = GetAttrBool(obj.get(), CKA_TOKEN, &onToken);
    if (rv != CKR_OK) return rv;
    if (onToken == CK_FALSE) return CKR_OK;

    StoreLock lock(mutex_);
    if (!lock.ok()) return CKR_CANT_LOCK;
    rv = SyncLocked();
    if (rv != CKR_OK) return rv;

    std::vector<uint8_t> bytes;
    rv = SerializeObjFile(*obj, bytes);
    if (rv != CKR_OK) return rv;
    const uint32_t length = static_cast<uint32_t>(bytes.size());

    CK_ULONG objClass = 0;
    rv = GetAttrUlong(obj.get(), CKA_CLASS, &objClass);
    if (rv != CKR_OK) return rv;
    EntryList* list = ListOf(static_cast<uint32_t>(objClass));
    if (list == nullptr) return CKR_GENERAL_ERROR;
    uint32_t keyFid = 0;
    if (IsKeyClass(static_cast<uint32_t>(objClass))) {
        CK_ULONG keyType = 0;
        rv = GetAttrUlong(obj.get(), CKA_KEY_TYPE, &keyType);
        if (rv != CKR_OK) return rv;
        keyFid = KeyFidOf(obj.get());
    }

    // A new object that cannot get its file loses its key material, which
    // nothing would refer to any more.
    const auto dropNewKey = [&](CK_RV failure) -> CK_RV {
        if (keyFid == 0 || token_ == nullptr) return failure;
        const CK_RV drv = token_->DeleteFile(static_cast<uint16_t>(keyFid));
        return drv != CKR_OK ? drv : failure;
    };

    StoreEntry* entry = FindByHandle(obj, nullptr);
    const bool isNew = entry == nullptr;
    std::string name;
    if (isNew) {
        rv = AllocObjFileName(static_cast<uint32_t>(objClass), name);
        if (rv != CKR_OK) return rv;
        rv = fs_->CreateFileWithData(STORE_DIR_NAME, name, MakeObjAccessWord(OBJ_ACCESS_OBJECT),
                                     bytes.data(), length);
        if (rv == CKR_OK) {
            ReplaceEntry(list, obj, name);
            return CKR_OK;
        }
        if (rv != FS_ERR_FILE_EXISTS) return dropNewKey(rv);
    } else {
        name = entry->fileName;
    }

    uint32_t usedSize = 0;
    uint16_t acl = 0;
    rv = fs_->GetFileSize(STORE_DIR_NAME, name, &usedSize);
    if (rv != CKR_OK) return rv;
    rv = fs_->GetFileAcl(STORE_DIR_NAME, name, &acl);
    if (rv != CKR_OK) return rv;
    if (usedSize == length) {
        rv = fs_->WriteFile(STORE_DIR_NAME, name, 0, bytes.data(), length, nullptr);
    } else {
        uint32_t counter = 0;
        rv = fs_->WriteFileResized(STORE_DIR_NAME, name, length, &counter, bytes.data());
        // An existing key keeps its material: its object is still there to
        // be written again.
        if (rv != CKR_OK && isNew) return dropNewKey(rv);
    }
    if (rv != CKR_OK) {
        if (StoreEntry* failed = FindByHandle(obj, nullptr)) failed->reread_ = true;
        return rv;
    }

    ReplaceEntry(list, obj, name);
    return CKR_OK;
}

CK_RV CStoreWren::StorePair(ObjPtr first, ObjPtr second) {
    if (!first || !second) return CKR_ARGUMENTS_BAD;
    CK_BBOOL firstToken = CK_FALSE, secondToken = CK_FALSE;
    CK_ULONG firstClass = 0, secondClass = 0;
    CK_RV rv = GetAttrBool(first.get(), CKA_TOKEN, &firstToken);
    if (rv == CKR_OK) rv = GetAttrBool(second.get(), CKA_TOKEN, &secondToken);
    if (rv == CKR_OK) rv = GetAttrUlong(first.get(), CKA_CLASS, &firstClass);
    if (rv == CKR_OK) rv = GetAttrUlong(second.get(), CKA_CLASS, &secondClass);
    if (rv != CKR_OK) return rv;
    const bool keyPair = firstToken == CK_TRUE && secondToken == CK_TRUE &&
                         firstClass == CKO_PUBLIC_KEY && secondClass == CKO_PRIVATE_KEY;
    if (!keyPair) return IStore::StorePair(first, second);

    StoreLock lock(mutex_);
    if (!lock.ok()) return CKR_CANT_LOCK;
    rv = SyncLocked();
    if (rv != CKR_OK) return rv;
    if (FindByHandle(first, nullptr) != nullptr || FindByHandle(second, nullptr) != nullptr) {
        return IStore::StorePair(first, second);
    }
    std::vector<uint8_t> publicBytes, privateBytes;
    rv = SerializeObjFile(*first, publicBytes);
    if (rv == CKR_OK) rv = SerializeObjFile(*second, privateBytes);
    if (rv != CKR_OK) return rv;
    CK_ULONG keyType = 0;
    rv = GetAttrUlong(first.get(), CKA_KEY_TYPE, &keyType);
    if (rv == CKR_OK) rv = GetAttrUlong(second.get(), CKA_KEY_TYPE, &keyType);
    if (rv != CKR_OK) return rv;

    // Neither object gets a file: both lose their key material.
    const auto dropNewKeys = [&](CK_RV failure) -> CK_RV {
        if (token_ == nullptr) return failure;
        for (const ObjPtr& obj : {first, second}) {
            const uint32_t fid = KeyFidOf(obj.get());
            if (fid != 0) (void)token_->DeleteFile(static_cast<uint16_t>(fid));
        }
        return failure;
    };
    std::string publicName, privateName;
    rv = AllocObjFileName(CKO_PUBLIC_KEY, publicName);
    if (rv == CKR_OK) rv = AllocObjFileName(CKO_PRIVATE_KEY, privateName);
    if (rv != CKR_OK) return dropNewKeys(rv);
    const std::string pending = PendingPairName(publicName, privateName);
    const uint16_t acl = MakeObjAccessWord(OBJ_ACCESS_OBJECT);
    rv = fs_->CreateFileWithData(STORE_DIR_NAME, pending, acl, publicBytes.data(),
                                 static_cast<uint32_t>(publicBytes.size()));
    if (rv != CKR_OK) return dropNewKeys(rv);
    // The private file's record makes the pair whole in one card command.
    rv = fs_->CreateFileWithData(STORE_DIR_NAME, privateName, acl, privateBytes.data(),
                                 static_cast<uint32_t>(privateBytes.size()));
    if (rv != CKR_OK) {
        // A private file that may stand (its record written, the answer
        // lost) goes first; while it cannot, the pair is left to the tidy,
        // which finds it whole or not at all.
        const CK_RV undo = fs_->DeleteFile(STORE_DIR_NAME, privateName);
        if (undo != CKR_OK && undo != FS_ERR_NO_FILE) return rv;
        (void)fs_->DeleteFile(STORE_DIR_NAME, pending);
        return dropNewKeys(rv);
    }
    // The pair stands from here on; a public file left under its pending
    // name still counts, and the next tidy renames it.
    std::string stored = publicName;
    if (fs_->RenameFile(STORE_DIR_NAME, pending, publicName) != CKR_OK) stored = pending;
    ReplaceEntry(ListOf(CKO_PUBLIC_KEY), first, stored);
    ReplaceEntry(ListOf(CKO_PRIVATE_KEY), second, privateName);
    return CKR_OK;
}

CK_RV CStoreWren::DeleteObj(ObjPtr obj) {
    if (!obj) return CKR_ARGUMENTS_BAD;
    CK_BBOOL onToken = CK_FALSE;
    CK_RV rv = GetAttrBool(obj.get(), CKA_TOKEN, &onToken);
    if (rv != CKR_OK) return rv;
    if (onToken == CK_FALSE) return CKR_OK;

    StoreLock lock(mutex_);
    if (!lock.ok()) return CKR_CANT_LOCK;
    rv = SyncLocked();
    if (rv != CKR_OK) return rv;

    CK_ULONG objClass = 0;
    rv = GetAttrUlong(obj.get(), CKA_CLASS, &objClass);
    if (rv != CKR_OK) return rv;
    if (IsKeyClass(static_cast<uint32_t>(objClass)) && !IsLoggedIn()) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // The entry first: an object the store no longer holds must not delete
    // a key file that may belong to another key by now.
    EntryList* list = nullptr;
    StoreEntry* entry = FindByHandle(obj, &list);
    if (entry == nullptr) return CKR_VENDOR_NOT_FOUND;
    // The object file goes before its key file: an interruption between
    // the two leaves a key file that no object names, which the next tidy
    // removes, never an object without its key.
    const uint32_t keyFid = KeyFidOf(obj.get());
    const std::string name = entry->fileName;
    rv = fs_->DeleteFile(STORE_DIR_NAME, name);
    if (rv != CKR_OK) return rv;
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (&*it == entry) {
            list->erase(it);
            break;
        }
    }
    // A key file that cannot be deleted now is left to the next process's
    // tidy, never to a later step of this one.
    if (keyFid != 0 && token_ != nullptr) (void)token_->DeleteFile(static_cast<uint16_t>(keyFid));
    return CKR_OK;
}

CK_RV CStoreWren::AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid) {
    if (fid == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<uint32_t> candidates;
    switch (objClass) {
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        const uint32_t first = objClass == CKO_PUBLIC_KEY ? kPubKeyFidFirst : kPrvKeyFidFirst;
        for (uint32_t i = 0; i < kKeyFidCount; ++i) candidates.push_back(first + kKeyFidStep * i);
        break;
    }
    case CKO_SECRET_KEY: {
        uint32_t first = 0, last = 0;
        if (keyType == CKK_DES || keyType == CKK_DES3) {
            first = kDesKeyFidFirst;
            last = kDesKeyFidLast;
        } else if (keyType == CKK_AES) {
            first = kAesKeyFidFirst;
            last = kAesKeyFidLast;
        } else {
            return CKR_OK;
        }
        for (uint32_t f = first; f <= last; ++f) candidates.push_back(f);
        break;
    }
    default:
        return CKR_VENDOR_NOT_SUPPORTED;
    }

    StoreLock lock(mutex_);
    if (!lock.ok()) {
        std::printf("CStoreWren::AllocKeyFID -----locker.Lock() \n");
        return CKR_CANT_LOCK;
    }
    const CK_RV rv = SyncLocked();
    if (rv != CKR_OK) return rv;
    std::set<uint32_t> used;
    for (const StoreEntry& e : *ListOf(objClass)) {
        if (e.obj) used.insert(KeyFidOf(e.obj.get()));
    }
    // A file on the card holds its id whether an object names it or not
    // (a leftover the tidy could not delete, another process's key files
    // not stored yet). A card that cannot list leaves the objects' ids.
    std::vector<uint16_t> onCard;
    if (token_ != nullptr && token_->ListFiles(onCard) == CKR_OK) {
        used.insert(onCard.begin(), onCard.end());
    }
    for (uint32_t candidate : candidates) {
        if (used.count(candidate) == 0) {
            keyFidsOut_.insert(candidate);
            *fid = candidate;
            return CKR_OK;
        }
    }
    return CKR_FUNCTION_FAILED;
}

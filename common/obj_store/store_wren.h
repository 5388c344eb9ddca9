// The object store of this card model: one file per token object in the
// logical directory "pkcs11", and the card file ids of key material.
#pragma once

#include "common/obj_store/store.h"
#include "common/util/process_mutex.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

class IFileSystem;
class IToken;

// The directory of the object files and the access word they get.
extern const char* const STORE_DIR_NAME;
// Prefix of the store mutex's name; the token id follows.
extern const char* const STORE_MUTEX_PREFIX;

// Object file names: a class prefix and four digits, numbers 1 to 9998.
constexpr size_t kObjFileNameLen = 8;
constexpr int kObjFileNumberFirst = 1;
constexpr int kObjFileNumberLast = 9998;

// Card file ids of key material.
constexpr uint32_t kPubKeyFidFirst = 0x8000;
constexpr uint32_t kPrvKeyFidFirst = 0xA020;
constexpr uint32_t kKeyFidStep = 32;
constexpr uint32_t kKeyFidCount = 256;
constexpr uint32_t kDesKeyFidFirst = 0x501;
constexpr uint32_t kDesKeyFidLast = 0x50A;
constexpr uint32_t kAesKeyFidFirst = 0x511;
constexpr uint32_t kAesKeyFidLast = 0x51A;

// Entry states.
enum StoreEntryState : uint32_t {
    STORE_ENTRY_REPORTED = 0,
    STORE_ENTRY_NEW = 1,
    STORE_ENTRY_CHANGED = 2,
};

struct StoreEntry {
    ObjPtr obj;
    std::string fileName;
    uint32_t counter = 0;
    uint8_t seen = 1;
    uint32_t state = STORE_ENTRY_NEW;
    // A write of the object failed: the next sync takes the object from its
    // file again, whatever the counter says.
    bool reread_ = false;
};

// The object file of an object: one record {u32 type, u32 length, value}
// per non-empty attribute, ascending type, little-endian. The secret parts
// of an RSA or EC private key whose material is in a card key file are left
// out: they stay on the card.
CK_RV SerializeObjFile(const IObj& obj, std::vector<uint8_t>& out);
// The object of an object file; empty when any record does not fit in the
// bytes, the records do not end at the end, or the object is refused.
ObjPtr ParseObjFile(const std::vector<uint8_t>& bytes);
// The name a pair's public-key file has until its private-key file is
// written: the public file's own name followed by the private file's four
// digits. Such a file counts only while that private file exists.
std::string PendingPairName(const std::string& publicName, const std::string& privateName);
// For a pending name: the public file's own name and its private partner's;
// false for any other name.
bool ParsePendingPairName(const std::string& name, std::string* publicName,
                          std::string* privateName);
// The file-name prefix of a class, NULL for other classes.
const char* ObjFilePrefix(uint32_t objClass);
// The number of an object file name (exactly 8 characters, a known prefix,
// four digits); -1 when it is not one.
int ParseObjFileName(const std::string& name);

class CStoreWren : public IStore {
public:
    // Creates the store mutex, or opens it when another process made it.
    CStoreWren(IFileSystem* fs, IToken* token, const std::string& tokenId);
    ~CStoreWren() override;
    CStoreWren(const CStoreWren&) = delete;
    CStoreWren& operator=(const CStoreWren&) = delete;

    CK_RV StoreObj(ObjPtr obj) override;
    // A new public and private key: the public file is written under its
    // pending name, then the private file, then the public file takes its
    // own name. Other objects are stored one after the other.
    CK_RV StorePair(ObjPtr first, ObjPtr second) override;
    CK_RV DeleteObj(ObjPtr obj) override;
    CK_RV GetChanges(const std::vector<ObjPtr>& current, std::vector<ObjPtr>& added,
                     std::vector<ObjPtr>& removed, std::vector<ObjPtr>& changed) override;
    CK_RV AllocKeyFID(uint32_t objClass, uint32_t keyType, uint32_t* fid) override;
    CK_RV Sync(int reload) override;

    // A free object file name of the class: the lowest number that neither
    // an entry of the class nor a file of the directory holds.
    CK_RV AllocObjFileName(uint32_t objClass, std::string& name);
    // dst takes every attribute of src (src empty: dst is reset).
    static CK_RV MergeObject(ObjPtr& dst, const ObjPtr& src);
    // A user or SO is logged in through the token's authentication manager.
    bool IsLoggedIn();

    static std::string MutexName(const std::string& tokenId);

protected:
    // Whether a sync parses a listed file that has an entry: only when the
    // file's change counter differs from the entry's.
    virtual bool NeedsParse(const StoreEntry& entry, uint32_t counter) const;

private:
    using EntryList = std::list<StoreEntry>;

    CK_RV SyncLocked();
    // At the first sync of the store with a user or SO logged in, once,
    // under a card transaction: what interrupted writes left on the card
    // goes (see IFileSystem::Tidy), so do pairs whose private file was
    // never written and key files that neither a stored object names nor
    // this store handed out. Never again in this store, so never between
    // the steps of an operation; a leftover it cannot delete stays.
    bool BeginTidy(std::vector<uint16_t>* cardFids);
    void FinishPendingPairs();
    void SweepKeyFiles(const std::vector<uint16_t>& cardFids);
    // The list of a class; NULL for a class other than 0 to 4.
    EntryList* ListOf(uint32_t objClass);
    // Lists in lookup order: certificate, public key, private key, data,
    // secret key.
    std::vector<EntryList*> ListsInLookupOrder();
    StoreEntry* FindByFileName(const std::string& name);
    // A new entry (state new) for the object under name, in place of any
    // entry the object had.
    void ReplaceEntry(EntryList* list, const ObjPtr& obj, const std::string& name);
    // The entry of the object: the same instance or the same non-zero
    // handle.
    StoreEntry* FindByHandle(const ObjPtr& obj, EntryList** list);

    IFileSystem* fs_;
    IToken* token_;
    EntryList data_;
    EntryList certs_;
    EntryList privateKeys_;
    EntryList publicKeys_;
    EntryList secretKeys_;
    CProcessMutex mutex_;
    std::string tokenId_;
    bool tidyTried_ = false;
    // The shared cache has dropped the unfinished creations of dead
    // writers (IFileSystem::DropUnfinished); tried at each sync until done.
    bool unfinishedDropped_ = false;
    // Key file ids handed out by AllocKeyFID.
    std::set<uint32_t> keyFidsOut_;
};

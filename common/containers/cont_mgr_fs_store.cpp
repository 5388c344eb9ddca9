/*
 * Keeps the in-memory container map in step with two files on the token. Load re-reads a file only
 * when it has changed since the counter stored in counters_, and applies it to the map. Each
 * change runs the in-memory manager's code first and then Save, which encodes the whole map and
 * writes both files. While batch_ is set Save does nothing, so the nested virtual calls made
 * during one change end in a single write.
 */
#include "common/containers/cont_mgr_fs_store.h"

#include <algorithm>
#include <cstring>

#include "common/cache/cache_lock_hold.h"
#include "common/containers/cont_mgr_map_file.h"
#include "common/fs/file_system.h"
#include "common/obj_access_word.h"
#include "common/objects/obj_attr.h"
#include "common/result_codes.h"

#include <algorithm>
#include <cstring>

namespace {

std::string CounterKey(const char* dir, const char* name) {
    // Name and directory are joined without a separator, giving "cmapfilemscp" and
    // "containermapinternal". Another file added here must not join to the same text.
    return std::string(name) + dir;
}

bool IsMissing(CK_RV rv) { return rv == FS_ERR_NO_FILE; }

}  // namespace

const char ContMgrFsStore::kCmapDir[] = "mscp";
const char ContMgrFsStore::kCmapFile[] = "cmapfile";
const char ContMgrFsStore::kFidDir[] = "internal";
const char ContMgrFsStore::kFidFile[] = "containermap";

ContMgrBatchScope::ContMgrBatchScope(IContainerManager* target)
    : target_(dynamic_cast<ContMgrFsStore*>(target)) {
    // The cast gives null for a manager of another kind, and the scope then does nothing. A scope
    // opened inside another finds the flag set and does not own it, so its end leaves the outer
    // batch open. The target must outlive the scope.
    if (target_ != nullptr && !target_->batch_) {
        target_->batch_ = true;
        owns_ = true;
    }
}

ContMgrBatchScope::~ContMgrBatchScope() {
    if (owns_) {
        target_->batch_ = false;
    }
}

ContMgrFsStore::ContMgrFsStore(IFileSystem* fs) : fs_(fs) {}

bool ContMgrFsStore::Changed(const char* dir, const char* name) {
    const auto it = counters_.find(CounterKey(dir, name));
    if (it == counters_.end()) {
        // Without a stored counter the file has not been read yet or was missing last time, so it
        // must be read.
        return true;
    }
    return fs_->IsModified(dir, name, it->second);
}

CK_RV ContMgrFsStore::ReadMapFile(const char* dir, const char* name,
                                  std::vector<uint8_t>& content) {
    uint32_t counter = 0;
    content.clear();
    const CK_RV rv = fs_->ReadFile(dir, name, 0, content, &counter);
    if (IsMissing(rv)) {
        // A lost file reads as no containers; the next save makes it again.
        content.clear();
        // Forgetting the counter makes the next Load read the file again, so one that reappears is
        // noticed.
        counters_.erase(CounterKey(dir, name));
        return CKR_OK;
    }
    if (rv != CKR_OK) {
        // The old counter stays in place, so a failed read is not recorded as seen.
        return rv;
    }
    counters_[CounterKey(dir, name)] = counter;
    return CKR_OK;
}

CK_RV ContMgrFsStore::PadMapFile(const char* dir, const char* name,
                                 std::vector<uint8_t>& content) {
    uint32_t used = 0;
    CK_RV rv = fs_->GetFileSize(dir, name, &used);
    if (IsMissing(rv)) {
        // Made again with the access word the token format gives it.
        uint32_t ignored = 0;
        rv = fs_->CreateFile(dir, name, 0, 0, MakeObjAccessWord(OBJ_ACCESS_OBJECT),
                             &ignored);
        used = 0;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    // Trailing empty records are not kept, so that the card gets their
    // memory back as containers go; "containermap" keeps at least the size
    // the token format gave it.
    const uint32_t floor = std::strcmp(name, kFidFile) == 0 ? kFidFileFormatSize : 0;
    // With 1024 bytes used and 400 encoded, "containermap" is filled with zeros to 1024; with 512
    // used it is filled only to 512. The other file has a floor of 0 and is never padded.
    const uint32_t keep = std::min(used, floor);
    if (content.size() < keep) {
        content.resize(keep, 0);
    }
    return CKR_OK;
}

CK_RV ContMgrFsStore::WriteMapFile(const char* dir, const char* name,
                                   std::vector<uint8_t>& content) {
    uint32_t counter = 0;
    const CK_RV rv = fs_->WriteFileResized(dir, name, static_cast<uint32_t>(content.size()),
                                           &counter, content.empty() ? nullptr : content.data());
    if (rv != CKR_OK) {
        return rv;
    }
    // Storing the counter of our own write keeps the next Load from taking it for another writer's
    // change.
    counters_[CounterKey(dir, name)] = counter;
    return CKR_OK;
}

CK_RV ContMgrFsStore::Load() {
    if (fs_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    // One cache lock for the checks and reads of both map files.
    CacheLockHold<IFileSystem> hold(fs_);
    if (Changed(kCmapDir, kCmapFile)) {
        std::vector<uint8_t> cmap;
        const CK_RV rv = ReadMapFile(kCmapDir, kCmapFile, cmap);
        if (rv != CKR_OK) {
            return rv;
        }
        // Reached only after a successful read, so a failed one leaves the map as it was.
        ApplyCmapFile(cmap, containers_);
    }
    if (Changed(kFidDir, kFidFile)) {
        std::vector<uint8_t> fids;
        const CK_RV rv = ReadMapFile(kFidDir, kFidFile, fids);
        if (rv != CKR_OK) {
            return rv;
        }
        // A file too short for a record holds no key file ids; it is
        // written whole on the next save.
        ApplyFidFile(fids, containers_);
    }
    return CKR_OK;
}

CK_RV ContMgrFsStore::Save() {
    // Reports success so that the change in progress carries on. Whoever opened the batch must
    // call Save after closing it, or the files stay behind the map.
    if (batch_) {
        return CKR_OK;
    }
    if (fs_ == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    std::vector<uint8_t> fids, cmap;
    // Encoding comes before any file access, so a map that cannot be encoded leaves both files
    // untouched.
    CK_RV rv = EncodeContainerFiles(containers_, fids, cmap);
    if (rv != CKR_OK) {
        return rv;
    }
    // Both sizes are read before either file is written, so that a failed
    // read leaves the two files agreeing.
    rv = PadMapFile(kFidDir, kFidFile, fids);
    if (rv == CKR_OK) {
        rv = PadMapFile(kCmapDir, kCmapFile, cmap);
    }
    if (rv != CKR_OK) {
        return rv;
    }
    rv = WriteMapFile(kFidDir, kFidFile, fids);
    if (rv != CKR_OK) {
        return rv;
    }
    return WriteMapFile(kCmapDir, kCmapFile, cmap);
}

CK_RV ContMgrFsStore::CreateContainer(const std::wstring& name, unsigned& index) {
    CK_RV rv;
    {
        ContMgrBatchScope scope(this);
        rv = ContMgrImpl::CreateContainer(name, index);
    }
    // The scope has closed by now; inside it Save would write nothing. If a caller holds an outer
    // scope, this Save is still held back.
    return rv == CKR_OK ? Save() : rv;
}

CK_RV ContMgrFsStore::DeleteContainer(uint32_t index) {
    CK_RV rv;
    {
        ContMgrBatchScope scope(this);
        rv = ContMgrImpl::DeleteContainer(index);
    }
    return rv == CKR_OK ? Save() : rv;
}

CK_RV ContMgrFsStore::AddObject(const ObjPtr& obj, const unsigned* index, const int* keySpec,
                                const int* slot) {
    CK_ULONG cls = 0;
    const CK_RV classRv = GetAttrClass(obj.get(), &cls);
    if (classRv != CKR_OK) {
        return classRv;
    }
    // Other classes, such as data objects, have no place in a container. They succeed here instead
    // of getting the error the slot lookup would return.
    if (cls != CKO_CERTIFICATE && cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) {
        return CKR_OK;
    }
    CK_RV rv;
    {
        ContMgrBatchScope scope(this);
        // For a new key the base code calls CreateContainer and AddObject again, and both land in
        // the overrides of this class. Their Save calls fall within this scope, so only the one
        // below writes.
        rv = ContMgrImpl::AddObject(obj, index, keySpec, slot);
    }
    return rv == CKR_OK ? Save() : rv;
}

CK_RV ContMgrFsStore::RemoveObject(const ObjPtr& obj, int dropEmpty) {
    CK_RV rv;
    {
        ContMgrBatchScope scope(this);
        rv = ContMgrImpl::RemoveObject(obj, dropEmpty);
    }
    // The base call also succeeds when no container held the object, so the files are written then
    // too.
    return rv == CKR_OK ? Save() : rv;
}

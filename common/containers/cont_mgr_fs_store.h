// The key containers of a token, kept in the token's container files.
#pragma once

#include "common/containers/cont_mgr.h"

#include <cstdint>
#include <map>
#include <string>

class IFileSystem;
class ContMgrFsStore;

// Holds back the container files' saving while it is open. Only the scope
// that set the batch flag clears it; closing does not save.
class ContMgrBatchScope {
public:
    // target: the container manager; a manager without files is ignored.
    explicit ContMgrBatchScope(IContainerManager* target);
    ~ContMgrBatchScope();
    ContMgrBatchScope(const ContMgrBatchScope&) = delete;
    ContMgrBatchScope& operator=(const ContMgrBatchScope&) = delete;

private:
    bool owns_ = false;
    ContMgrFsStore* target_ = nullptr;
};

class ContMgrFsStore : public ContMgrImpl {
public:
    static const char kCmapDir[];
    static const char kCmapFile[];
    static const char kFidDir[];
    static const char kFidFile[];
    // The size of "containermap" as the token format makes it.
    static constexpr uint32_t kFidFileFormatSize = 1024;

    explicit ContMgrFsStore(IFileSystem* fs);

    // Re-reads each file that another writer changed since this process
    // last read or wrote it.
    CK_RV Load() override;
    CK_RV CreateContainer(const std::wstring& name, unsigned& index) override;
    CK_RV DeleteContainer(uint32_t index) override;
    CK_RV AddObject(const ObjPtr& obj, const unsigned* index, const int* keySpec,
                    const int* slot) override;
    CK_RV RemoveObject(const ObjPtr& obj, int dropEmpty) override;

    // Writes both files from the map; nothing while a batch scope is open.
    CK_RV Save();

    bool InBatch() const { return batch_; }

private:
    friend class ContMgrBatchScope;

    // Reads one file; a missing file reads as empty.
    CK_RV ReadMapFile(const char* dir, const char* name, std::vector<uint8_t>& content);
    // Pads content with zeros up to the file's used size (a missing file is
    // made again, empty).
    CK_RV PadMapFile(const char* dir, const char* name, std::vector<uint8_t>& content);
    CK_RV WriteMapFile(const char* dir, const char* name, std::vector<uint8_t>& content);
    bool Changed(const char* dir, const char* name);

    IFileSystem* fs_;
    std::map<std::string, uint32_t> counters_;
    bool batch_ = false;
};

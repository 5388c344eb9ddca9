// The card's file tree: creation, lookup, deletion and memory accounting.
#pragma once

#include <cstdint>
#include <memory>

#include "vcard/fcp.h"
#include "vcard/file_node.h"

namespace vcard {

class FileSystem {
public:
    explicit FileSystem(size_t capacityBytes) : capacity_(capacityBytes) {}

    FileNode* Mf() const { return mf_.get(); }
    bool IsBlank() const { return mf_ == nullptr; }

    // Creates a file in parent (the MF itself when the card is blank and the
    // spec is a DF 3F00). 0x9000, 0x6985 when the FID is taken, 0x6A84 when
    // memory is short, 0x6A82 without a parent, 0x6A80 for a bad spec.
    uint16_t Create(FileNode* parent, const FileSpec& spec, FileNode** created);

    // The file a SELECT by FID reaches from the current DF: the MF, the
    // current DF, a child of it, its parent, or a child of its parent.
    FileNode* FindForSelect(const FileNode* currentDf, uint16_t fid) const;

    // Removes node and everything below it; the MF erases the whole card.
    void Remove(FileNode* node);

    // Whether extra bytes still fit in memory.
    bool Fits(size_t extra) const { return Used() + extra <= capacity_; }
    size_t Used() const { return mf_ ? mf_->TreeStorage() : 0; }
    size_t Capacity() const { return capacity_; }
    size_t Free() const { return capacity_ - (Used() < capacity_ ? Used() : capacity_); }

    // Replaces the whole tree (state loading).
    void SetMf(std::unique_ptr<FileNode> mf) { mf_ = std::move(mf); }

private:
    std::unique_ptr<FileNode> mf_;
    size_t capacity_;
};

}  // namespace vcard

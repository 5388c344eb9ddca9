/*
 * Owns the file tree through the MF and decides where files may be created, found and removed.
 * Create checks place, uniqueness, limits and memory before it links a node in, so a refusal
 * leaves the tree as it was. Each DF owns its children, while parent pointers only lead back up.
 */
#include "vcard/file_system.h"

#include "vcard/status_words.h"

namespace vcard {

uint16_t FileSystem::Create(FileNode* parent, const FileSpec& spec, FileNode** created) {
    *created = nullptr;
    // Built completely first so that OwnStorage can tell its cost; on any refusal below the
    // unique_ptr frees it.
    auto node = std::make_unique<FileNode>();
    node->type = spec.type;
    node->fid = spec.fid;
    node->access = spec.access;
    node->dfName = spec.dfName;
    node->sizeField = spec.sizeField;
    node->extra = spec.extra;
    if (spec.type == FileType::kTransparent) node->content.assign(spec.sizeField, 0);

    if (spec.fid == kMfFid) {
        if (mf_) return sw::kConditionsNotSatisfied;
        if (node->OwnStorage() > capacity_) return sw::kMemoryFull;
        mf_ = std::move(node);
        *created = mf_.get();
        return sw::kOk;
    }
    if (parent == nullptr || !parent->IsDf()) return sw::kFileNotFound;
    // The parent's own FID is refused too: FindForSelect tests the current DF before its children,
    // so such a child would be hidden.
    if (parent->Child(spec.fid) != nullptr || parent->fid == spec.fid) return sw::kConditionsNotSatisfied;
    size_t depth = 0;
    // Counts the parent and all its ancestors, giving 1 for the MF. Only new DFs are held to the
    // depth limit.
    for (const FileNode* p = parent; p != nullptr; p = p->parent) ++depth;
    if (parent->children.size() >= kMaxChildren || (spec.type == FileType::kDf && depth >= kMaxDfDepth)) {
        return sw::kMemoryFull;
    }
    if (!Fits(node->OwnStorage())) return sw::kMemoryFull;
    node->parent = parent;
    parent->children.push_back(std::move(node));
    *created = parent->children.back().get();
    return sw::kOk;
}

FileNode* FileSystem::FindForSelect(const FileNode* currentDf, uint16_t fid) const {
    if (!mf_) return nullptr;
    if (fid == kMfFid) return mf_.get();
    // Without a current DF the search starts at the MF.
    if (currentDf == nullptr) currentDf = mf_.get();
    if (currentDf->fid == fid) return const_cast<FileNode*>(currentDf);
    if (FileNode* c = currentDf->Child(fid)) return c;
    // Looks just one level up, and only after the current DF and its children, so the nearer file
    // wins when a FID occurs twice.
    if (const FileNode* up = currentDf->parent) {
        if (up->fid == fid) return const_cast<FileNode*>(up);
        if (FileNode* c = up->Child(fid)) return c;
    }
    return nullptr;
}

void FileSystem::Remove(FileNode* node) {
    if (node == nullptr) return;
    if (node == mf_.get()) {
        mf_.reset();
        return;
    }
    FileNode* parent = node->parent;
    if (parent == nullptr) return;
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
        if (it->get() == node) {
            // Frees the node with its whole subtree. The return must follow at once because
            // erasing invalidates the iterator.
            parent->children.erase(it);
            return;
        }
    }
}

}  // namespace vcard

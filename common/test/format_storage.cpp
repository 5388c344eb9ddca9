/*
 * Hands out the shared-memory file cache and the Wren file system as raw pointers from new; only
 * the cache has a matching delete function here.
 */
#include "common/test/format_storage.h"

#include "common/file_cache_shm.h"
#include "common/fs/file_system_wren.h"

namespace vcardtoken {

IFileCache* NewSharedFileCache(IToken* token, const std::string& tokenId) {
    return new CFileCacheShm(token, tokenId);
}

void DeleteSharedFileCache(IFileCache* cache) {
    delete cache;
}

IFileSystem* NewFileSystem(IFileCache* cache, IToken* token, const std::string& tokenId) {
    return new CFileSystemWren(cache, token, DIR_FILE_FID, tokenId);
}

}  // namespace vcardtoken

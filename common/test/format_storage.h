// The token's storage layers for tests that need them before the token
// makes its own; built in their own unit, whose headers clash with the
// token's.
#pragma once

#include <string>

class IFileCache;
class IFileSystem;
class IToken;

namespace vcardtoken {

IFileCache* NewSharedFileCache(IToken* token, const std::string& tokenId);
void DeleteSharedFileCache(IFileCache* cache);
IFileSystem* NewFileSystem(IFileCache* cache, IToken* token, const std::string& tokenId);

}  // namespace vcardtoken

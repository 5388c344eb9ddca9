// Makes a folder and its missing parents; the folders it makes are private
// to the user (0700).
#ifndef MGR_UI_PRIVATE_DIR_H
#define MGR_UI_PRIVATE_DIR_H

#include <string>

void MakePrivateDir(const std::string& folder);

#endif  // MGR_UI_PRIVATE_DIR_H

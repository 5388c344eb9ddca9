// One manager per user: a write lock on a lock file named after the module,
// in the user's runtime folder (or the settings folder), held for the life
// of the process.
#ifndef MGR_UI_SINGLE_INSTANCE_H
#define MGR_UI_SINGLE_INSTANCE_H

#include <string>

// Path of the lock file.
std::string SingleInstanceLockPath();

// 0 when this process now holds the lock, 1 when another one does. Any other
// failure prints its cause to standard error and ends the process with
// status 1.
int check_single_on();

// True when check_single_on answers 0; otherwise tells the user "Already
// running" and answers false.
bool isSingleApp();

#endif  // MGR_UI_SINGLE_INSTANCE_H

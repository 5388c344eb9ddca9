// Accepts every key until the notification service provides the registry.
#include "common/util/sem_key_registry.h"

bool RegisterSemKey(const std::string& /*name*/) { return true; }

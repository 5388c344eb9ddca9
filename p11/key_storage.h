// Where a new key of the key-management calls goes: a token key to the
// slot's object facade, a session key to the session-object manager and the
// creating session's list.
#pragma once

#include <initializer_list>
#include <memory>

#include "common/objects/obj.h"
#include "common/p11_types.h"

class P11Session;
class Slot;

// Codes: token key, CKR_GENERAL_ERROR without an object facade, else the
// facade's own; session key, CKR_HOST_MEMORY without a session-object
// manager, else the manager's own.
CK_RV StoreNewKey(P11Session& session, const std::shared_ptr<Slot>& slot, const ObjPtr& key,
                  bool isToken);

// A token key pair: both keys stored, or neither (an interruption leaves the
// token with both or none). Codes as StoreNewKey for a token key; a pair
// not stored has its card key files taken back by the store.
CK_RV StoreNewKeyPair(const std::shared_ptr<Slot>& slot, const ObjPtr& pub, const ObjPtr& prv);

// New token keys that could not be stored whole leave nothing behind: each
// key the token holds is destroyed, and the card key file of each key the
// token does not hold (any more) is deleted. Keys of the session are only
// relieved of their card key file.
void TakeBackNewKeys(const std::shared_ptr<Slot>& slot, std::initializer_list<ObjPtr> keys);

// Tells the other processes (and this one's waiters) how a key-pair
// generation on the slot goes.
void NotifyKeyPairGen(const std::shared_ptr<Slot>& slot, int32_t code);

// Matching token objects against a search template, the computed container
// name of an object, and the placement of a new RSA key whose modulus the
// token holds already. Everything here runs under the caller's slot lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/objects/obj.h"
#include "common/p11_types.h"

class ObjMgrWithCont;
class Slot;

// The search of one C_FindObjectsInit: the caller's template, used during the
// call only, and the slot whose containers name the objects.
struct FindTemplateFilter {
    const CK_ATTRIBUTE* attrs;
    CK_ULONG count;
    std::shared_ptr<Slot> slot;
};

// A new key's modulus (copied from its template) and its class.
struct ModulusClassKey {
    ModulusClassKey(std::vector<uint8_t> modulusBytes, CK_ULONG cls)
        : modulus(std::move(modulusBytes)), objectClass(cls) {}
    std::vector<uint8_t> modulus;
    CK_ULONG objectClass;
};

// Length of a container name in GUID text form.
constexpr size_t kContainerNameTextLength = 36;

// The value of CKA_CONTAINER_NAME: the name of the container that holds obj,
// or, for a certificate in no container, a name made from its public key.
// CKR_ATTRIBUTE_TYPE_INVALID when obj has none; CKR_GENERAL_ERROR when the
// container manager is missing or fails; the read's code when a certificate's
// value cannot be read.
CK_RV GetObjectContainerName(const std::shared_ptr<Slot>& slot, const ObjPtr& obj,
                             std::string& name);

// True when every template entry matches obj (an empty template matches all).
bool MatchObjectToTemplate(const FindTemplateFilter& filter, const ObjPtr& obj);

// Appends the token objects that match, in handle order; nothing when the
// listing fails.
void FindMatchingObjects(ObjMgrWithCont* objects, const FindTemplateFilter& filter,
                         std::vector<ObjPtr>& out);

// Same modulus bytes and same class.
bool MatchModulusAndClass(const ModulusClassKey& key, const ObjPtr& obj);

// Appends the token objects that match key, in handle order.
void FindSameModulusObjects(ObjMgrWithCont* objects, const ModulusClassKey& key,
                            std::vector<ObjPtr>& out);

// A new container name from the module's random source; empty when no random
// bytes could be had.
std::wstring MakeRandomContainerName();

// Stores the new token RSA key obj (public or private, material already on
// the card) and puts it in a container. With no token key of its class and
// modulus yet, the object facade places it by its own rules; otherwise it
// joins the container of its counterpart, else a new container of a random
// name. attrs is the creating template, which must hold CKA_MODULUS
// (CKR_TEMPLATE_INCONSISTENT otherwise).
CK_RV PlaceNewRsaKey(const std::shared_ptr<Slot>& slot, const ObjPtr& obj,
                     const CK_ATTRIBUTE* attrs, CK_ULONG count);

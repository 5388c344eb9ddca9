// Reading attribute values of a token object for the object windows: the
// length pass, then the value pass, all through p11Func in the slot
// model's session.
#ifndef MGR_UI_OBJECT_ATTRS_H
#define MGR_UI_OBJECT_ATTRS_H

#include <vector>

#include <p11-kit/pkcs11.h>

using AttrBytes = std::vector<unsigned char>;

// The slot's session (opened when needed); false without function list,
// slot or session.
bool GetSlotSession(unsigned long slotID, CK_SESSION_HANDLE* session);

// Every requested value, in request order; false (values emptied) when
// either pass fails or a length is unusable.
bool ReadAttributes(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrBytes>& values);
bool ReadAttribute(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, AttrBytes& value);

#endif  // MGR_UI_OBJECT_ATTRS_H

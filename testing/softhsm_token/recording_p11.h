// A PKCS#11 function list that forwards to another one and, on the way,
// records every template passed to C_CreateObject as it was passed, makes a
// chosen call fail with a chosen code, and drops CKA_LOCAL from creation
// templates (a token may refuse it there, as SoftHSM2 does).
//
// One instance at a time: the list's C entry points reach it through a
// process-wide pointer.
#ifndef TESTING_SOFTHSM_TOKEN_RECORDING_P11_H
#define TESTING_SOFTHSM_TOKEN_RECORDING_P11_H

#include <map>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace p11rec {

using Bytes = std::vector<unsigned char>;

struct RecordedAttr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};
using RecordedTemplate = std::vector<RecordedAttr>;

enum class Call { CreateObject, DestroyObject, FindObjectsInit, FindObjects, GetAttributeValue, FindObjectsFinal };

class RecordingP11 {
public:
    explicit RecordingP11(CK_FUNCTION_LIST* target);
    ~RecordingP11();
    RecordingP11(const RecordingP11&) = delete;
    RecordingP11& operator=(const RecordingP11&) = delete;

    // The list to hand to the code under test.
    CK_FUNCTION_LIST* List() { return &list_; }

    // The nth call of that kind from now on (1 = the next) answers rv
    // without reaching the token.
    void FailCall(Call call, int nth, CK_RV rv);

    const std::vector<RecordedTemplate>& Creates() const { return creates_; }
    // Handles of the objects the token made, in order.
    const std::vector<CK_OBJECT_HANDLE>& Created() const { return created_; }
    const std::vector<CK_OBJECT_HANDLE>& Destroyed() const { return destroyed_; }
    int Count(Call call) const;

    // Entry points of the list (public for the C table).
    static CK_RV CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
    static CK_RV DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
    static CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    static CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR);
    static CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    static CK_RV FindObjectsFinal(CK_SESSION_HANDLE);

private:
    // Counts the call; true (with *rv) when it is the one to fail.
    bool Fails(Call call, CK_RV* rv);

    CK_FUNCTION_LIST* target_;
    CK_FUNCTION_LIST list_;
    std::map<Call, int> counts_;
    std::map<Call, std::pair<int, CK_RV>> failures_;  // call -> (count to fail at, code)
    std::vector<RecordedTemplate> creates_;
    std::vector<CK_OBJECT_HANDLE> created_;
    std::vector<CK_OBJECT_HANDLE> destroyed_;
};

// The value of type in t, or null when t lacks it.
const Bytes* FindAttr(const RecordedTemplate& t, CK_ATTRIBUTE_TYPE type);
// The attribute types of t in order.
std::vector<CK_ATTRIBUTE_TYPE> TypesOf(const RecordedTemplate& t);

}  // namespace p11rec

#endif  // TESTING_SOFTHSM_TOKEN_RECORDING_P11_H

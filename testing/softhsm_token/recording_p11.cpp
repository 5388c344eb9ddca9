/*
 * Wraps a PKCS#11 function list so that tests can watch and break chosen calls. Each replaced
 * entry finds the instance through g_active, asks Fails whether the scripted error is due, and
 * otherwise forwards to the target. Creation and destruction also leave records, made before that
 * decision.
 */
#include "testing/softhsm_token/recording_p11.h"

#include <cassert>

namespace p11rec {

namespace {

RecordingP11* g_active = nullptr;

}  // namespace

// Starting from a copy of the target's table means entries not replaced below go straight to the
// token and are not counted.
RecordingP11::RecordingP11(CK_FUNCTION_LIST* target)
    : target_(target), list_(target != nullptr ? *target : CK_FUNCTION_LIST{}) {
    assert(g_active == nullptr);
    g_active = this;
    list_.C_CreateObject = &RecordingP11::CreateObject;
    list_.C_DestroyObject = &RecordingP11::DestroyObject;
    list_.C_FindObjectsInit = &RecordingP11::FindObjectsInit;
    list_.C_FindObjects = &RecordingP11::FindObjects;
    list_.C_GetAttributeValue = &RecordingP11::GetAttributeValue;
    list_.C_FindObjectsFinal = &RecordingP11::FindObjectsFinal;
}

RecordingP11::~RecordingP11() { g_active = nullptr; }

// The position is stored as an absolute count: after two calls, nth 1 becomes 2 + 1 = 3. A second
// script for the same kind replaces the first.
void RecordingP11::FailCall(Call call, int nth, CK_RV rv) { failures_[call] = {counts_[call] + nth, rv}; }

// Includes calls that were made to fail.
int RecordingP11::Count(Call call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
}

bool RecordingP11::Fails(Call call, CK_RV* rv) {
    // Counted before the comparison, so the first call is number 1. As the count only grows, a
    // script fires once.
    const int count = ++counts_[call];
    auto it = failures_.find(call);
    if (it != failures_.end() && it->second.first == count) {
        *rv = it->second.second;
        return true;
    }
    return false;
}

CK_RV RecordingP11::CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                                 CK_OBJECT_HANDLE_PTR handle) {
    RecordingP11* self = g_active;
    RecordedTemplate recorded;
    std::vector<CK_ATTRIBUTE> forwarded;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(tmpl[i].pValue);
        // The bytes are copied because the caller's buffers may be gone when the test looks at
        // them.
        recorded.push_back({tmpl[i].type, Bytes(bytes, bytes + tmpl[i].ulValueLen)});
        if (tmpl[i].type != CKA_LOCAL) {
            // Copies only the attribute struct; its value still points to the caller's memory.
            forwarded.push_back(tmpl[i]);
        }
    }
    // Recorded before the failure check, so a failed creation appears in Creates but not in
    // Created, and their indexes can then differ.
    self->creates_.push_back(recorded);
    CK_RV rv = CKR_OK;
    if (self->Fails(Call::CreateObject, &rv)) {
        return rv;
    }
    rv = self->target_->C_CreateObject(session, forwarded.data(), forwarded.size(), handle);
    if (rv == CKR_OK) {
        self->created_.push_back(*handle);
    }
    return rv;
}

CK_RV RecordingP11::DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle) {
    RecordingP11* self = g_active;
    // Holds attempts, so a handle is listed even when its destruction fails.
    self->destroyed_.push_back(handle);
    CK_RV rv = CKR_OK;
    return self->Fails(Call::DestroyObject, &rv) ? rv : self->target_->C_DestroyObject(session, handle);
}

CK_RV RecordingP11::FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    RecordingP11* self = g_active;
    CK_RV rv = CKR_OK;
    return self->Fails(Call::FindObjectsInit, &rv) ? rv
                                                    : self->target_->C_FindObjectsInit(session, tmpl, count);
}

CK_RV RecordingP11::FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR handles, CK_ULONG max,
                                CK_ULONG_PTR count) {
    RecordingP11* self = g_active;
    CK_RV rv = CKR_OK;
    return self->Fails(Call::FindObjects, &rv) ? rv
                                                : self->target_->C_FindObjects(session, handles, max, count);
}

CK_RV RecordingP11::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle,
                                      CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    RecordingP11* self = g_active;
    CK_RV rv = CKR_OK;
    return self->Fails(Call::GetAttributeValue, &rv)
               ? rv
               : self->target_->C_GetAttributeValue(session, handle, tmpl, count);
}

CK_RV RecordingP11::FindObjectsFinal(CK_SESSION_HANDLE session) {
    RecordingP11* self = g_active;
    CK_RV rv = CKR_OK;
    // A scripted failure does not reach the token, so its search stays open.
    return self->Fails(Call::FindObjectsFinal, &rv) ? rv : self->target_->C_FindObjectsFinal(session);
}

// Returns the first match. The pointer refers into t and is valid only while t lives unchanged.
const Bytes* FindAttr(const RecordedTemplate& t, CK_ATTRIBUTE_TYPE type) {
    for (const RecordedAttr& a : t) {
        if (a.type == type) {
            return &a.value;
        }
    }
    return nullptr;
}

std::vector<CK_ATTRIBUTE_TYPE> TypesOf(const RecordedTemplate& t) {
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const RecordedAttr& a : t) {
        types.push_back(a.type);
    }
    return types;
}

}  // namespace p11rec

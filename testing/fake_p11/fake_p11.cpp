// The scripted stand-in module (see fake_p11_control.h): a function list
// and a vendor list that play the state the test set, log every call with
// its arguments, and answer CKR_FUNCTION_NOT_SUPPORTED for everything they
// do not play.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "p11/aux_function_list.h"
#include "testing/fake_p11/fake_p11_control.h"

using fake_p11::Bytes;
using fake_p11::Object;
using fake_p11::Session;
using fake_p11::Slot;
using fake_p11::State;

namespace {

// The one state of the module, built on first use, which C++ makes thread-safe for a
// function-local static. The test reaches the same object through FakeP11_Control. Apart from
// obtaining the reference, access goes through its mutex.
State& St() {
    static State state;
    return state;
}

using Lock = std::unique_lock<std::mutex>;

// The attribute lets the compiler check the arguments against the format as it does for printf.
// Results are cut at 511 characters, so a very long attribute list appears shortened in the log.
std::string Args(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Args(const char* format, ...) {
    char buffer[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof(buffer), format, ap);
    va_end(ap);
    return buffer;
}

// Two lowercase digits per byte, high half first: 0x4A becomes "4a". Labels are logged this way
// because they are padded byte fields without a terminating null.
std::string Hex(const unsigned char* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

// Counts and logs the call; answers the code a fail rule sets for it, or
// CKR_OK. The state's mutex is held.
CK_RV Enter(State& st, const char* name, const std::string& args) {
    // Counted before any rule or check, so refused calls count as well. This is the number that a
    // rule's n is compared with.
    const int n = ++st.calls[name];
    st.log.push_back(args.empty() ? std::string(name) : std::string(name) + " " + args);
    for (const fake_p11::FailRule& rule : st.failRules) {
        // A rule with n = 0 applies to every call of its function, one with n = 2 only to the
        // second. The first matching rule decides. If its rv is CKR_OK, the call simply goes on
        // and later rules are not looked at.
        if (rule.function == name && (rule.n == 0 || rule.n == n)) {
            return rule.rv;
        }
    }
    return CKR_OK;
}

// Enter plus the initialised check of every function but the few that
// need none.
#define ENTER(name, ...)                                        \
    Lock lock(St().mutex);                                      \
    State& st = St();                                           \
    if (CK_RV injected = Enter(st, name, Args(__VA_ARGS__))) {  \
        return injected;                                        \
    }                                                           \
    if (!st.initialized) {                                      \
        return CKR_CRYPTOKI_NOT_INITIALIZED;                    \
    }

// The pointer leads into the session table, so it is good only while the mutex is held and the
// session is not erased.
Session* FindSession(State& st, CK_SESSION_HANDLE h) {
    const auto it = st.sessions.find(h);
    return it == st.sessions.end() ? nullptr : &it->second;
}

// The login belongs to the slot, not to a session, so all sessions on a slot share it. The
// comparison with kNobody is needed because CKU_SO is 0 and so cannot be told from "nobody" by a
// test for zero.
bool LoggedIn(const Slot& slot) { return slot.loggedInAs != fake_p11::kNobody; }

// The object as a session of that slot sees it: private objects only when
// the token is logged in.
Object* FindObject(Slot& slot, CK_OBJECT_HANDLE handle) {
    // A private object on a token without login is treated like one that does not exist, so
    // callers answer CKR_OBJECT_HANDLE_INVALID for both.
    for (Object& o : slot.token.objects) {
        if (o.handle == handle && (!o.isPrivate || LoggedIn(slot))) {
            return &o;
        }
    }
    return nullptr;
}

// The lengths are compared first, which keeps memcmp within the stored PIN. A null PIN never
// matches, not even an empty stored one.
bool PinMatches(const std::string& pin, CK_UTF8CHAR_PTR given, CK_ULONG length) {
    return given != nullptr && pin.size() == length && memcmp(pin.data(), given, length) == 0;
}

// Skips the initialised check, so these functions give the same answer before C_Initialize. The
// call is still logged and counted, and a fail rule can replace the answer.
CK_RV NotSupported(const char* name) {
    Lock lock(St().mutex);
    if (CK_RV injected = Enter(St(), name, "")) {
        return injected;
    }
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Fake_Initialize(void* args) {
    Lock lock(St().mutex);
    State& st = St();
    // Calls Enter directly, since the ENTER macro would refuse every call made before the module
    // is initialised.
    if (CK_RV injected = Enter(st, "C_Initialize", args == nullptr ? "null" : "args")) {
        return injected;
    }
    if (st.initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    st.initialized = true;
    // Clears a cancellation left over from an earlier run, which would otherwise end the first
    // wait at once.
    st.cancelWaits = false;
    return CKR_OK;
}

CK_RV Fake_Finalize(void* reserved) {
    {
        // The lock made by the macro lives in this inner block, so it is released before the
        // waiting threads are woken below.
        ENTER("C_Finalize", "%s", reserved == nullptr ? "null" : "reserved");
        if (reserved != nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        st.initialized = false;
        // Only sessions and logins end here. Objects, PINs, labels and queued events stay, as they
        // belong to the token or to the test's script.
        st.sessions.clear();
        for (Slot& s : st.slots) {
            s.loggedInAs = fake_p11::kNobody;
        }
    }
    // Wakes threads blocked in Fake_WaitForSlotEvent. They find initialized false and return
    // CKR_CRYPTOKI_NOT_INITIALIZED; without this they would sleep on until the next event or
    // cancellation.
    St().eventReady.notify_all();
    return CKR_OK;
}

CK_RV Fake_GetInfo(CK_INFO_PTR info) {
    ENTER("C_GetInfo", "%s", "");
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Fields not set below, such as the flags and the library version, are thus reported as 0.
    memset(info, 0, sizeof(*info));
    info->cryptokiVersion = {2, 40};
    fake_p11::SetPadded(info->manufacturerID, "fake");
    fake_p11::SetPadded(info->libraryDescription, "fake module for tests");
    return CKR_OK;
}

CK_RV Fake_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    ENTER("C_GetSlotList", "present=%d list=%s", tokenPresent, list == nullptr ? "null" : "buffer");
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& s : st.slots) {
        if (!tokenPresent || s.tokenPresent) {
            ids.push_back(s.id);
        }
    }
    // Plays slots that come or go between the size query and the fetch, so it applies only when a
    // buffer is given. With two slots and a delta of 1, the query answers 2 and the fetch then
    // needs 3, so a buffer for 2 gets CKR_BUFFER_TOO_SMALL. With a delta of -1 the fetch delivers
    // a single id.
    if (list != nullptr && st.slotListCountDelta != 0) {
        const long wanted = std::max(0L, static_cast<long>(ids.size()) + st.slotListCountDelta);
        // Invented ids continue above the highest one collected: 1 and 2 are followed by 3. An
        // empty list starts at 1.
        CK_SLOT_ID next = ids.empty() ? 1 : *std::max_element(ids.begin(), ids.end()) + 1;
        while (static_cast<long>(ids.size()) < wanted) {
            ids.push_back(next++);
        }
        ids.resize(static_cast<size_t>(wanted));
    }
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    // Reports the size needed and leaves the buffer untouched, so the caller can enlarge it and
    // ask again.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV Fake_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    ENTER("C_GetSlotInfo", "slot=%lu", id);
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    // A scripted failure for this slot, separate from the fail rules: those go by function name
    // and call number, this one by slot.
    if (slot->infoRv != CKR_OK) {
        return slot->infoRv;
    }
    *info = slot->info;
    // The token-present bit follows tokenPresent whatever the scripted flags say, so a test that
    // inserts or removes a token changes one field only.
    info->flags = slot->tokenPresent ? (info->flags | CKF_TOKEN_PRESENT) : (info->flags & ~CKF_TOKEN_PRESENT);
    return CKR_OK;
}

CK_RV Fake_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    ENTER("C_GetTokenInfo", "slot=%lu", id);
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->tokenPresent) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    // The scripted error shows only while a token is present; an empty slot has already answered
    // CKR_TOKEN_NOT_PRESENT.
    if (slot->token.infoRv != CKR_OK) {
        return slot->token.infoRv;
    }
    *info = slot->token.info;
    return CKR_OK;
}

CK_RV Fake_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    ENTER("C_GetMechanismList", "slot=%lu", id);
    if (count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->tokenPresent) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    // The usual Cryptoki size protocol: a null list asks for the count, a buffer that is too small
    // gets the count and an error, and otherwise the list is filled and the count set.
    const CK_ULONG n = slot->token.mechanisms.size();
    if (list == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (const auto& m : slot->token.mechanisms) {
        *list++ = m.first;
    }
    *count = n;
    return CKR_OK;
}

CK_RV Fake_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    ENTER("C_GetMechanismInfo", "slot=%lu mechanism=0x%lx", id, type);
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->tokenPresent) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    const auto it = slot->token.mechanisms.find(type);
    if (it == slot->token.mechanisms.end()) {
        return CKR_MECHANISM_INVALID;
    }
    // A mechanism can appear in the list and still fail here, when the test gives it an rv of its
    // own.
    if (it->second.rv != CKR_OK) {
        return it->second.rv;
    }
    *info = it->second.info;
    return CKR_OK;
}

CK_RV Fake_InitToken(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    // The label is a fixed field of 32 bytes without terminating null, and all 32 are read for the
    // log before any check is made. A caller must pass a full, padded buffer.
    ENTER("C_InitToken", "slot=%lu pinLen=%lu label=%s", id, pinLen,
          label == nullptr ? "null" : Hex(label, 32).c_str());
    if (label == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->tokenPresent) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    // Any open session on the slot blocks initialisation, whatever the PIN; this is checked before
    // the PIN.
    for (const auto& s : st.sessions) {
        if (s.second.slot == id) {
            return CKR_SESSION_EXISTS;
        }
    }
    if (!PinMatches(slot->token.soPin, pin, pinLen)) {
        return CKR_PIN_INCORRECT;
    }
    // Changes only the label and the objects. Both PINs keep their values, so a test can still log
    // in with the ones it set.
    memcpy(slot->token.info.label, label, sizeof(slot->token.info.label));
    slot->token.objects.clear();
    return CKR_OK;
}

CK_RV Fake_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    ENTER("C_InitPIN", "session=%lu pinLen=%lu", h, pinLen);
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    // Not checked for null, because Fake_OpenSession stores a session only after finding its slot.
    // A test must therefore not remove a slot that still has sessions.
    Slot* slot = st.FindSlot(session->slot);
    if (slot->loggedInAs != CKU_SO) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (pin == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Built from pointer and length, since the PIN has no terminating null. The length is not
    // limited here.
    slot->token.userPin.assign(reinterpret_cast<const char*>(pin), pinLen);
    return CKR_OK;
}

CK_RV Fake_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                  CK_ULONG newLen) {
    ENTER("C_SetPIN", "session=%lu oldLen=%lu newLen=%lu", h, oldLen, newLen);
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Slot* slot = st.FindSlot(session->slot);
    // A reference, so that the assignment below changes the token itself. The login selects the
    // PIN: the SO's PIN while the SO is logged in, otherwise the user's, also when nobody is
    // logged in.
    std::string& pin = slot->loggedInAs == CKU_SO ? slot->token.soPin : slot->token.userPin;
    // The old PIN is checked before the new one is looked at, so a wrong old PIN together with a
    // null new one gives CKR_PIN_INCORRECT.
    if (!PinMatches(pin, oldPin, oldLen)) {
        return CKR_PIN_INCORRECT;
    }
    if (newPin == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    pin.assign(reinterpret_cast<const char*>(newPin), newLen);
    return CKR_OK;
}

CK_RV Fake_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    ENTER("C_OpenSession", "slot=%lu flags=0x%lx", id, flags);
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    if (!slot->tokenPresent) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    // Handles come from a counter, so a closed session's handle is not given to the next one, and
    // using it later is noticed as invalid.
    const CK_SESSION_HANDLE h = st.nextSession++;
    // The values are given by position and have to follow the field order of Session. The new
    // session starts without an active search and without results.
    st.sessions[h] = Session{id, flags, false, {}, 0};
    *out = h;
    return CKR_OK;
}

CK_RV Fake_CloseSession(CK_SESSION_HANDLE h) {
    ENTER("C_CloseSession", "session=%lu", h);
    const auto it = st.sessions.find(h);
    if (it == st.sessions.end()) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    // Copied before the erase, which invalidates the iterator.
    const CK_SLOT_ID id = it->second.slot;
    st.sessions.erase(it);
    const bool last = std::none_of(st.sessions.begin(), st.sessions.end(),
                                   [id](const auto& s) { return s.second.slot == id; });
    // Closing the last session on a slot also ends its login, as in PKCS #11. With two sessions
    // open, closing the first leaves the login in place and closing the second ends it.
    if (last) {
        st.FindSlot(id)->loggedInAs = fake_p11::kNobody;
    }
    return CKR_OK;
}

CK_RV Fake_CloseAllSessions(CK_SLOT_ID id) {
    ENTER("C_CloseAllSessions", "slot=%lu", id);
    Slot* slot = st.FindSlot(id);
    if (slot == nullptr) {
        return CKR_SLOT_ID_INVALID;
    }
    for (auto it = st.sessions.begin(); it != st.sessions.end();) {
        // erase returns the following element, so the walk goes on correctly after a removal.
        // Sessions on other slots are passed over.
        it = it->second.slot == id ? st.sessions.erase(it) : std::next(it);
    }
    slot->loggedInAs = fake_p11::kNobody;
    return CKR_OK;
}

CK_RV Fake_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    ENTER("C_GetSessionInfo", "session=%lu", h);
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    const Slot* slot = st.FindSlot(session->slot);
    const bool rw = (session->flags & CKF_RW_SESSION) != 0;
    info->slotID = session->slot;
    info->flags = session->flags;
    info->ulDeviceError = 0;
    // The state is worked out from the slot's login and the session's read/write flag, so a login
    // through one session shows in every other one on that slot. For the SO only the read/write
    // state exists, and the flag is not consulted.
    if (slot->loggedInAs == CKU_SO) {
        info->state = CKS_RW_SO_FUNCTIONS;
    } else if (slot->loggedInAs == CKU_USER) {
        info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else {
        info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

CK_RV Fake_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    ENTER("C_Login", "session=%lu user=%lu pinLen=%lu", h, user, pinLen);
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Slot* slot = st.FindSlot(session->slot);
    // Tested before the general check, so that repeating the same login and logging in as a
    // different user give their own codes.
    if (slot->loggedInAs == user) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (LoggedIn(*slot)) {
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    // Only CKU_SO is checked against the SO PIN; any other user type is compared with the user
    // PIN. Wrong attempts are not counted, so a blocked PIN has to be played through a fail rule.
    const std::string& expected = user == CKU_SO ? slot->token.soPin : slot->token.userPin;
    if (!PinMatches(expected, pin, pinLen)) {
        return CKR_PIN_INCORRECT;
    }
    slot->loggedInAs = user;
    return CKR_OK;
}

CK_RV Fake_Logout(CK_SESSION_HANDLE h) {
    ENTER("C_Logout", "session=%lu", h);
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Slot* slot = st.FindSlot(session->slot);
    if (!LoggedIn(*slot)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    // Ends the login for every session on the slot, not only for this one. Private objects are
    // hidden from then on.
    slot->loggedInAs = fake_p11::kNobody;
    return CKR_OK;
}

// Looks at the first byte only; an empty value is false.
bool IsTrue(const Bytes& value) { return !value.empty() && value[0] != 0; }

CK_RV Fake_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    std::string types;
    // The type list is built before ENTER because the macro logs its arguments at once. Types 0x0
    // and 0x3 appear as "attributes=0x0,0x3". A null template skips the loop and is refused after
    // logging.
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
        types += Args("%s0x%lx", i == 0 ? "" : ",", templ[i].type);
    }
    ENTER("C_CreateObject", "session=%lu attributes=%s", h, types.c_str());
    if (out == nullptr || (templ == nullptr && count != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Object object;
    object.handle = st.nextObject++;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(templ[i].pValue);
        // When a type occurs twice in the template, the later value replaces the earlier one. A
        // null pValue stores an empty value, whatever the length says.
        object.attributes[templ[i].type].value = p == nullptr ? Bytes() : Bytes(p, p + templ[i].ulValueLen);
    }
    const auto priv = object.attributes.find(CKA_PRIVATE);
    // Whether the object is private is settled here once. Setting CKA_PRIVATE later through
    // C_SetAttributeValue changes the stored attribute but not this flag.
    object.isPrivate = priv != object.attributes.end() && IsTrue(priv->second.value);
    st.FindSlot(session->slot)->token.objects.push_back(object);
    *out = object.handle;
    return CKR_OK;
}

CK_RV Fake_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle) {
    ENTER("C_DestroyObject", "session=%lu object=%lu", h, handle);
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Slot* slot = st.FindSlot(session->slot);
    auto& objects = slot->token.objects;
    // Applies the same visibility rule as FindObject, but searches by itself because erasing needs
    // an iterator.
    const auto it = std::find_if(objects.begin(), objects.end(), [&](const Object& o) {
        return o.handle == handle && (!o.isPrivate || LoggedIn(*slot));
    });
    if (it == objects.end()) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    objects.erase(it);
    return CKR_OK;
}

CK_RV Fake_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    std::string types;
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
        // A "?" after a type marks a size query, that is, a null pValue. "0x3?,0x0" means the
        // length of 0x3 was asked for and the value of 0x0 was fetched.
        types += Args("%s0x%lx%s", i == 0 ? "" : ",", templ[i].type, templ[i].pValue == nullptr ? "?" : "");
    }
    ENTER("C_GetAttributeValue", "session=%lu object=%lu attributes=%s", h, handle, types.c_str());
    if (templ == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Object* object = FindObject(*st.FindSlot(session->slot), handle);
    if (object == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // One failing attribute does not stop the loop: the others are still answered, and the last
    // failure becomes the result. If the first is missing, the second has too small a buffer and
    // the third is fine, the third is filled and the call returns CKR_BUFFER_TOO_SMALL.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        const auto it = object->attributes.find(a.type);
        // Covers both an attribute the object lacks and one the test has given an error, for
        // instance to play a sensitive value. Either way the length is marked as unavailable.
        if (it == object->attributes.end() || it->second.rv != CKR_OK) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = it == object->attributes.end() ? CKR_ATTRIBUTE_TYPE_INVALID : it->second.rv;
            continue;
        }
        const fake_p11::Attribute& attr = it->second;
        // Lets a test report a length that differs from the stored value. The buffer check and the
        // copy still use the real size: a 4-byte value with an override of 10 copies 4 bytes and
        // reports 10.
        const CK_ULONG reported = attr.overrideLength ? attr.length : attr.value.size();
        if (a.pValue == nullptr) {
            a.ulValueLen = reported;
        } else if (a.ulValueLen < attr.value.size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            std::copy(attr.value.begin(), attr.value.end(), static_cast<uint8_t*>(a.pValue));
            a.ulValueLen = reported;
        }
    }
    return result;
}

CK_RV Fake_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    ENTER("C_SetAttributeValue", "session=%lu object=%lu count=%lu", h, handle, count);
    if (templ == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    Object* object = FindObject(*st.FindSlot(session->slot), handle);
    if (object == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(templ[i].pValue);
        // Replaces the whole attribute, so an error or a length override scripted for it is gone
        // afterwards. A type the object did not have is added.
        object->attributes[templ[i].type] = fake_p11::Attribute{
            p == nullptr ? Bytes() : Bytes(p, p + templ[i].ulValueLen), CKR_OK, false, 0};
    }
    return CKR_OK;
}

// Every template entry must equal the stored value in length and bytes. An empty template matches
// every object, while an attribute with a scripted error matches nothing.
bool Matches(const Object& object, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto it = object.attributes.find(templ[i].type);
        const auto* p = static_cast<const uint8_t*>(templ[i].pValue);
        if (it == object.attributes.end() || it->second.rv != CKR_OK ||
            it->second.value != (p == nullptr ? Bytes() : Bytes(p, p + templ[i].ulValueLen))) {
            return false;
        }
    }
    return true;
}

CK_RV Fake_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    ENTER("C_FindObjectsInit", "session=%lu count=%lu", h, count);
    if (templ == nullptr && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    // A session holds one search at a time; the next one can start only after C_FindObjectsFinal.
    if (session->findActive) {
        return CKR_OPERATION_ACTIVE;
    }
    Slot* slot = st.FindSlot(session->slot);
    session->found.clear();
    for (const Object& o : slot->token.objects) {
        if ((!o.isPrivate || LoggedIn(*slot)) && Matches(o, templ, count)) {
            // The handles are collected now, so objects created later do not join this search. One
            // deleted meanwhile is still handed out, and its handle is then refused when used.
            session->found.push_back(o.handle);
        }
    }
    session->findPos = 0;
    session->findActive = true;
    return CKR_OK;
}

CK_RV Fake_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    ENTER("C_FindObjects", "session=%lu max=%lu", h, max);
    if (out == nullptr || count == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!session->findActive) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    *count = 0;
    // findPos carries over between calls, so results come in portions: with five hits and max = 2,
    // successive calls give 2, 2, 1 and then 0. A count of 0 with CKR_OK tells the caller that the
    // search is exhausted.
    while (*count < max && session->findPos < session->found.size()) {
        out[(*count)++] = session->found[session->findPos++];
    }
    return CKR_OK;
}

CK_RV Fake_FindObjectsFinal(CK_SESSION_HANDLE h) {
    ENTER("C_FindObjectsFinal", "session=%lu", h);
    Session* session = FindSession(st, h);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!session->findActive) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // The collected handles may stay, since the next C_FindObjectsInit clears them.
    session->findActive = false;
    return CKR_OK;
}

CK_RV Fake_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, void* reserved) {
    ENTER("C_WaitForSlotEvent", "flags=0x%lx", flags);
    if (slot == nullptr || reserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The conditions are tested again after each wake-up, because a condition variable may wake
    // without cause and another waiter may already have taken the event.
    for (;;) {
        // Comes before the queue, so a cancelled wait ends even when events are pending, and those
        // stay queued.
        if (st.cancelWaits || !st.initialized) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (!st.events.empty()) {
            *slot = st.events.front();
            st.events.pop_front();
            return CKR_OK;
        }
        // Reached only with an empty queue: a non-blocking call still delivers a pending event and
        // otherwise returns at once.
        if ((flags & CKF_DONT_BLOCK) != 0) {
            return CKR_NO_EVENT;
        }
        // Gives up the mutex while sleeping, so the test can queue an event and other calls can
        // run. The lock is the one declared inside ENTER.
        st.eventReady.wait(lock);
    }
}

// The vendor list.

CK_RV Fake_E_FormatToken(CK_SLOT_ID id, const FormatParams*) {
    // The parameters are neither read nor logged, and the token keeps its contents; a test sees
    // only that the call was made and for which slot.
    ENTER("E_FormatToken", "slot=%lu", id);
    return CKR_OK;
}

CK_RV Fake_E_SetTokenLabel(CK_SLOT_ID id, CK_ULONG a, CK_ULONG b, CK_ULONG c, const char* label) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(label);
    // As in Fake_InitToken, 32 bytes are read from the label, so a shorter C string is not enough.
    ENTER("E_SetTokenLabel", "slot=%lu %lu %lu %lu label=%s", id, a, b, c,
          label == nullptr ? "null" : Hex(bytes, 32).c_str());
    if (label == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Recorded before the scripted result is applied, so labelsSet also shows the attempts that
    // were made to fail.
    st.vendor.labelsSet.push_back(Bytes(bytes, bytes + 32));
    if (st.vendor.setTokenLabelRv != CKR_OK) {
        return st.vendor.setTokenLabelRv;
    }
    // An unknown slot is not an error here: the label is recorded, no token changes and the answer
    // is CKR_OK.
    if (Slot* slot = st.FindSlot(id)) {
        memcpy(slot->token.info.label, label, sizeof(slot->token.info.label));
    }
    return CKR_OK;
}

CK_RV Fake_E_GetPinInfo(CK_SLOT_ID id, uint8_t* info) {
    ENTER("E_GetPinInfo", "slot=%lu", id);
    if (info == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (st.vendor.getPinInfoRv != CKR_OK) {
        return st.vendor.getPinInfoRv;
    }
    memcpy(info, st.vendor.pinInfo, sizeof(st.vendor.pinInfo));
    const Slot* slot = st.FindSlot(id);
    const CK_FLAGS flags = slot != nullptr ? slot->token.info.flags : 0;
    // The token's flags follow directly after the scripted bytes, so the caller's buffer must hold
    // sizeof(pinInfo) + sizeof(CK_FLAGS) bytes. memcpy is used because that position need not be
    // aligned for CK_FLAGS. An unknown slot reports flags of 0.
    memcpy(info + sizeof(st.vendor.pinInfo), &flags, sizeof(flags));
    return CKR_OK;
}

CK_RV Fake_E_WaitForSlotEventEx(CK_FLAGS flags, int32_t*, int32_t*, int32_t*, void*) {
    ENTER("E_WaitForSlotEventEx", "flags=0x%lx", flags);
    // Returns at once whatever the flags, and leaves the output arguments unwritten.
    return CKR_NO_EVENT;
}

CK_RV Fake_E_Reserved4() {
    ENTER("E_Reserved4", "%s", "");
    return CKR_OK;
}

CK_RV Fake_E_SetLoginTimeout(CK_SLOT_ID id, CK_ULONG ms) {
    ENTER("E_SetLoginTimeout", "slot=%lu ms=%lu", id, ms);
    if (st.vendor.setLoginTimeoutRv != CKR_OK) {
        return st.vendor.setLoginTimeoutRv;
    }
    // There is one timeout for the whole module: the slot id is logged but does not select
    // anything, so a value set for one slot is read back for every other. A scripted failure
    // leaves the old value in place.
    st.vendor.loginTimeoutMs = ms;
    return CKR_OK;
}

CK_RV Fake_E_GetLoginTimeout(CK_SLOT_ID id, CK_ULONG* ms) {
    ENTER("E_GetLoginTimeout", "slot=%lu", id);
    if (ms == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (st.vendor.getLoginTimeoutRv != CKR_OK) {
        return st.vendor.getLoginTimeoutRv;
    }
    *ms = st.vendor.loginTimeoutMs;
    return CKR_OK;
}

CK_RV Fake_E_QueryLoginTimeout(CK_SLOT_ID id, CK_BBOOL query, void* buffer, CK_ULONG* length) {
    ENTER("E_QueryLoginTimeout", "slot=%lu query=%d length=%lu", id, query, length == nullptr ? 0 : *length);
    if (!query || length == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // Handles the size query and the short buffer together; both report the size needed, but only
    // the short buffer is an error. The scripted result further down is not reached in these
    // cases, so a test can fail the fetch alone.
    if (buffer == nullptr || *length < sizeof(CK_ULONG)) {
        const bool small = buffer != nullptr;
        *length = sizeof(CK_ULONG);
        return small ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    if (st.vendor.queryLoginTimeoutRv != CKR_OK) {
        return st.vendor.queryLoginTimeoutRv;
    }
    // queryAnswer is a value of its own, which E_SetLoginTimeout does not change; the test has to
    // set it.
    memcpy(buffer, &st.vendor.queryAnswer, sizeof(CK_ULONG));
    return CKR_OK;
}

CK_RV Fake_E_NotifyUpdate(CK_SLOT_ID id, void*, void*) {
    ENTER("E_NotifyUpdate", "slot=%lu", id);
    return CKR_OK;
}

CK_RV Fake_E_TouchSlot(CK_SLOT_ID id, void*) {
    ENTER("E_TouchSlot", "slot=%lu", id);
    return CKR_OK;
}

CK_RV Fake_E_BeginTransaction(CK_SLOT_ID id) {
    // No transaction is tracked, here or in the matching end call. Whether the two are paired can
    // be judged only from the log and the call counts.
    ENTER("E_BeginTransaction", "slot=%lu", id);
    return CKR_OK;
}

CK_RV Fake_E_BeginTransactionEx(CK_SLOT_ID id, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG) {
    // Only the slot is logged; the five numbers are dropped and cannot be checked by a test.
    ENTER("E_BeginTransactionEx", "slot=%lu", id);
    return CKR_OK;
}

CK_RV Fake_E_EndTransaction(CK_SLOT_ID id) {
    ENTER("E_EndTransaction", "slot=%lu", id);
    return CKR_OK;
}

// A lambda without captures converts to the function pointer type of whichever entry it is
// assigned to, so one macro serves all signatures. #name supplies the name for the log and the
// fail rules, for example "C_SignInit". It relies on a local variable called list.
#define UNSUPPORTED(name) list.name = [](auto...) -> CK_RV { return NotSupported(#name); }

CK_FUNCTION_LIST MakeFunctionList() {
    // Starts with all pointers null, so an entry left out below would crash the caller instead of
    // answering CKR_FUNCTION_NOT_SUPPORTED. A function newly played needs its UNSUPPORTED line
    // replaced.
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = Fake_Initialize;
    list.C_Finalize = Fake_Finalize;
    list.C_GetInfo = Fake_GetInfo;
    list.C_GetFunctionList = C_GetFunctionList;
    list.C_GetSlotList = Fake_GetSlotList;
    list.C_GetSlotInfo = Fake_GetSlotInfo;
    list.C_GetTokenInfo = Fake_GetTokenInfo;
    list.C_GetMechanismList = Fake_GetMechanismList;
    list.C_GetMechanismInfo = Fake_GetMechanismInfo;
    list.C_InitToken = Fake_InitToken;
    list.C_InitPIN = Fake_InitPIN;
    list.C_SetPIN = Fake_SetPIN;
    list.C_OpenSession = Fake_OpenSession;
    list.C_CloseSession = Fake_CloseSession;
    list.C_CloseAllSessions = Fake_CloseAllSessions;
    list.C_GetSessionInfo = Fake_GetSessionInfo;
    UNSUPPORTED(C_GetOperationState);
    UNSUPPORTED(C_SetOperationState);
    list.C_Login = Fake_Login;
    list.C_Logout = Fake_Logout;
    list.C_CreateObject = Fake_CreateObject;
    UNSUPPORTED(C_CopyObject);
    list.C_DestroyObject = Fake_DestroyObject;
    UNSUPPORTED(C_GetObjectSize);
    list.C_GetAttributeValue = Fake_GetAttributeValue;
    list.C_SetAttributeValue = Fake_SetAttributeValue;
    list.C_FindObjectsInit = Fake_FindObjectsInit;
    list.C_FindObjects = Fake_FindObjects;
    list.C_FindObjectsFinal = Fake_FindObjectsFinal;
    UNSUPPORTED(C_EncryptInit);
    UNSUPPORTED(C_Encrypt);
    UNSUPPORTED(C_EncryptUpdate);
    UNSUPPORTED(C_EncryptFinal);
    UNSUPPORTED(C_DecryptInit);
    UNSUPPORTED(C_Decrypt);
    UNSUPPORTED(C_DecryptUpdate);
    UNSUPPORTED(C_DecryptFinal);
    UNSUPPORTED(C_DigestInit);
    UNSUPPORTED(C_Digest);
    UNSUPPORTED(C_DigestUpdate);
    UNSUPPORTED(C_DigestKey);
    UNSUPPORTED(C_DigestFinal);
    UNSUPPORTED(C_SignInit);
    UNSUPPORTED(C_Sign);
    UNSUPPORTED(C_SignUpdate);
    UNSUPPORTED(C_SignFinal);
    UNSUPPORTED(C_SignRecoverInit);
    UNSUPPORTED(C_SignRecover);
    UNSUPPORTED(C_VerifyInit);
    UNSUPPORTED(C_Verify);
    UNSUPPORTED(C_VerifyUpdate);
    UNSUPPORTED(C_VerifyFinal);
    UNSUPPORTED(C_VerifyRecoverInit);
    UNSUPPORTED(C_VerifyRecover);
    UNSUPPORTED(C_DigestEncryptUpdate);
    UNSUPPORTED(C_DecryptDigestUpdate);
    UNSUPPORTED(C_SignEncryptUpdate);
    UNSUPPORTED(C_DecryptVerifyUpdate);
    UNSUPPORTED(C_GenerateKey);
    UNSUPPORTED(C_GenerateKeyPair);
    UNSUPPORTED(C_WrapKey);
    UNSUPPORTED(C_UnwrapKey);
    UNSUPPORTED(C_DeriveKey);
    UNSUPPORTED(C_SeedRandom);
    UNSUPPORTED(C_GenerateRandom);
    UNSUPPORTED(C_GetFunctionStatus);
    UNSUPPORTED(C_CancelFunction);
    list.C_WaitForSlotEvent = Fake_WaitForSlotEvent;
    return list;
}

// Works like MakeFunctionList, but each entry gets its own function, including those that merely
// log the call and return CKR_OK.
E_AUX_FUNCTION_LIST MakeAuxList() {
    E_AUX_FUNCTION_LIST list{};
    list.version = {1, 0};
    list.E_FormatToken = Fake_E_FormatToken;
    list.E_SetTokenLabel = Fake_E_SetTokenLabel;
    list.E_GetPinInfo = Fake_E_GetPinInfo;
    list.E_WaitForSlotEventEx = Fake_E_WaitForSlotEventEx;
    list.E_Reserved4 = Fake_E_Reserved4;
    list.E_SetLoginTimeout = Fake_E_SetLoginTimeout;
    list.E_GetLoginTimeout = Fake_E_GetLoginTimeout;
    list.E_QueryLoginTimeout = Fake_E_QueryLoginTimeout;
    list.E_NotifyUpdate = Fake_E_NotifyUpdate;
    list.E_TouchSlot = Fake_E_TouchSlot;
    list.E_BeginTransaction = Fake_E_BeginTransaction;
    list.E_BeginTransactionEx = Fake_E_BeginTransactionEx;
    list.E_EndTransaction = Fake_E_EndTransaction;
    return list;
}

}  // namespace

extern "C" {

// Exported by name even when the module is built with hidden symbols, as PKCS #11 callers look it
// up after loading the library. The list is static, so every call hands out the same address, and
// the caller must not free it. It works before C_Initialize, and a fail rule takes effect before
// the null check.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    static CK_FUNCTION_LIST list = MakeFunctionList();
    {
        Lock lock(St().mutex);
        if (CK_RV injected = Enter(St(), "C_GetFunctionList", "")) {
            return injected;
        }
    }
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *out = &list;
    return CKR_OK;
}

// The vendor counterpart, with the same rules: a static list, no need for initialisation, and a
// log entry for each call, refused ones included.
__attribute__((visibility("default"))) CK_RV E_GetAuxFunctionList(E_AUX_FUNCTION_LIST** out) {
    static E_AUX_FUNCTION_LIST list = MakeAuxList();
    {
        Lock lock(St().mutex);
        if (CK_RV injected = Enter(St(), "E_GetAuxFunctionList", "")) {
            return injected;
        }
    }
    if (out == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *out = &list;
    return CKR_OK;
}

// Gives the test the live state, not a copy, so it is valid only while the module stays loaded.
// The test must take the state's mutex when other threads may be calling in, and release it before
// calling the module itself, because std::mutex cannot be locked twice by the same thread.
__attribute__((visibility("default"))) fake_p11::State* FakeP11_Control() { return &St(); }

}  // extern "C"

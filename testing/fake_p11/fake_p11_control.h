// A scripted stand-in for the PKCS#11 module, loaded by the manager's
// tests instead of the real one. The test reaches the fake's state through
// the exported control call FakeP11_Control() (dlsym on the loaded
// library), sets the script there and reads back the log of every call.
//
// Everything in the state is guarded by its mutex; the helpers below take
// it themselves.
#ifndef TESTING_FAKE_P11_FAKE_P11_CONTROL_H
#define TESTING_FAKE_P11_FAKE_P11_CONTROL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace fake_p11 {

using Bytes = std::vector<uint8_t>;

// One attribute of an object: its value, or an error for the attribute
// (CKR_ATTRIBUTE_SENSITIVE and the like, length CK_UNAVAILABLE_INFORMATION),
// or a length reported in place of the value's own.
struct Attribute {
    Bytes value;
    CK_RV rv = CKR_OK;
    bool overrideLength = false;
    CK_ULONG length = 0;
};

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    bool isPrivate = false;  // listed only to a logged-in session
    std::map<CK_ATTRIBUTE_TYPE, Attribute> attributes;
};

struct Mechanism {
    CK_RV rv = CKR_OK;
    CK_MECHANISM_INFO info{};
};

struct Token {
    CK_TOKEN_INFO info{};
    CK_RV infoRv = CKR_OK;
    std::string userPin;
    std::string soPin;
    std::map<CK_MECHANISM_TYPE, Mechanism> mechanisms;
    std::vector<Object> objects;
};

struct Slot {
    CK_SLOT_ID id = 0;
    CK_SLOT_INFO info{};  // CKF_TOKEN_PRESENT follows tokenPresent
    CK_RV infoRv = CKR_OK;
    bool tokenPresent = false;
    Token token;
    // Login state of the token: CKU_USER, CKU_SO or kNobody.
    CK_USER_TYPE loggedInAs = static_cast<CK_USER_TYPE>(-1);
};

constexpr CK_USER_TYPE kNobody = static_cast<CK_USER_TYPE>(-1);

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t findPos = 0;
};

// The n-th call (from 1; 0 = every call) of the named function answers rv
// before it does anything.
struct FailRule {
    std::string function;
    int n = 0;
    CK_RV rv = CKR_OK;
};

// Answers of the vendor list.
struct Vendor {
    CK_RV setTokenLabelRv = CKR_OK;
    CK_RV getPinInfoRv = CKR_OK;
    uint8_t pinInfo[4] = {};  // SO max, SO left, user max, user left
    CK_RV setLoginTimeoutRv = CKR_OK;
    CK_RV getLoginTimeoutRv = CKR_OK;
    CK_ULONG loginTimeoutMs = 0;
    CK_RV queryLoginTimeoutRv = CKR_OK;
    CK_ULONG queryAnswer = 0;
    std::vector<Bytes> labelsSet;  // every label E_SetTokenLabel received
};

struct State {
    std::mutex mutex;
    std::condition_variable eventReady;

    bool initialized = false;
    std::vector<Slot> slots;
    // Added to the slot count of every C_GetSlotList call that fills a list
    // (the count changes between a caller's length query and its read).
    int slotListCountDelta = 0;
    std::vector<FailRule> failRules;
    std::deque<CK_SLOT_ID> events;
    bool cancelWaits = false;
    Vendor vendor;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE nextSession = 1;
    CK_OBJECT_HANDLE nextObject = 0x1000;

    std::vector<std::string> log;
    std::map<std::string, int> calls;

    Slot* FindSlot(CK_SLOT_ID id) {
        for (Slot& s : slots) {
            if (s.id == id) {
                return &s;
            }
        }
        return nullptr;
    }
};

}  // namespace fake_p11

extern "C" {
typedef fake_p11::State* (*FakeP11_Control_t)();
}

namespace fake_p11 {

// Helpers for tests; each takes the state's mutex.

inline void Reset(State& st) {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.slots.clear();
    st.slotListCountDelta = 0;
    st.failRules.clear();
    st.events.clear();
    st.cancelWaits = false;
    st.vendor = Vendor{};
    st.sessions.clear();
    st.log.clear();
    st.calls.clear();
}

inline void AddSlot(State& st, const Slot& slot) {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.slots.push_back(slot);
}

inline void FailCall(State& st, const std::string& function, int n, CK_RV rv) {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.failRules.push_back(FailRule{function, n, rv});
}

inline int CallCount(State& st, const std::string& function) {
    std::lock_guard<std::mutex> lock(st.mutex);
    const auto it = st.calls.find(function);
    return it == st.calls.end() ? 0 : it->second;
}

inline std::vector<std::string> Log(State& st) {
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.log;
}

// Takes the token out: its sessions are closed and its login ends, as the
// module does. No slot event is queued.
inline void RemoveToken(State& st, CK_SLOT_ID id) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (Slot* s = st.FindSlot(id)) {
        s->tokenPresent = false;
        s->loggedInAs = kNobody;
        for (auto it = st.sessions.begin(); it != st.sessions.end();) {
            it = it->second.slot == id ? st.sessions.erase(it) : std::next(it);
        }
    }
}

inline void InsertToken(State& st, CK_SLOT_ID id) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (Slot* s = st.FindSlot(id)) {
        s->tokenPresent = true;
    }
}

// Queues a slot event for C_WaitForSlotEvent.
inline void PushSlotEvent(State& st, CK_SLOT_ID id) {
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.events.push_back(id);
    }
    st.eventReady.notify_all();
}

// Makes every blocked and later C_WaitForSlotEvent answer
// CKR_CRYPTOKI_NOT_INITIALIZED, as after C_Finalize.
inline void CancelWaits(State& st) {
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.cancelWaits = true;
    }
    st.eventReady.notify_all();
}

// Fills a fixed-width, blank-padded field of an information record.
template <size_t N>
void SetPadded(unsigned char (&field)[N], const std::string& text) {
    for (size_t i = 0; i < N; ++i) {
        field[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
    }
}

}  // namespace fake_p11

#endif  // TESTING_FAKE_P11_FAKE_P11_CONTROL_H

// The manager's model of one slot of the module: its slot and token
// information as texts and numbers, the RSA key-size range of its token,
// the one read/write session through which the manager works on it, and
// the token's objects.
//
// Every member function takes the model lock (CMgr_SlotMgr::Lock); windows
// that read the public fields take it too and copy what they need out.
#ifndef MGR_MGR_SLOT_H
#define MGR_MGR_SLOT_H

#include <list>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/aux_function_list.h"

// One token object as LoadTokenData lists it.
struct MGR_P11_OBJ {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS objClass = 0;
    std::vector<unsigned char> id;  // CKA_ID; empty for data objects
    std::string label;              // CKA_LABEL up to its first zero byte
};

// Type codes of GetTokenRetLongInfo and GetTokenRetStrInfo.
enum MgrTokenInfoType : unsigned int {
    kInfoTotalPrivateMemory = 0,
    kInfoTotalPublicMemory = 1,
    kInfoFreePrivateMemory = 2,
    kInfoFreePublicMemory = 3,
    kInfoMaxPinLen = 4,
    kInfoMinPinLen = 5,
    kInfoMaxRwSessionCount = 6,
    kInfoRwSessionCount = 7,
    kInfoMaxSessionCount = 8,
    kInfoSessionCount = 9,
    kInfoTokenFlags = 10,
    kInfoSlotManufacturer = 11,
    kInfoTokenModel = 12,
    kInfoTokenSerial = 13,
    kInfoTokenLabel = 14,
    kInfoTokenUtcTime = 15,
    kInfoTokenHwVersion = 16,
    kInfoTokenFwVersion = 17,
};

// Key sizes assumed when the token does not report its RSA range.
constexpr CK_ULONG kDefaultRsaMinKeyBits = 512;
constexpr CK_ULONG kDefaultRsaMaxKeyBits = 2048;

// "1.00", "2.05", "3.12": major, then minor with at least two digits.
std::string VersionText(const CK_VERSION& version);

class CMgr_Slot {
public:
    explicit CMgr_Slot(CK_SLOT_ID id);
    ~CMgr_Slot();
    CMgr_Slot(const CMgr_Slot&) = delete;
    CMgr_Slot& operator=(const CMgr_Slot&) = delete;

    bool _Initialize();
    bool RefreshSlotInfo();
    void RefreshTokenInfo();
    bool _OnTokenInserted();
    void _OnTokenRemoved();
    void _ClearUp();

    CK_FLAGS GetSlotFlags() const;
    CK_ULONG GetTokenRetLongInfo(unsigned int type) const;
    std::string GetTokenRetStrInfo(unsigned int type) const;
    std::string SlotHardwareVersion() const;
    std::string SlotFirmwareVersion() const;

    // The cached session, opened on first need. A cached handle the module
    // no longer knows (its token went and came back) is replaced.
    CK_RV GetSessionHandle(CK_SESSION_HANDLE* out);
    void CloseSessionHandle();
    bool IsLoginAsUser();
    CK_RV LoginUser(unsigned char* pin, CK_ULONG length);
    CK_RV LogoutUser();

    // Rebuilds objects from the token; false on a failed listing (the
    // objects read before the failure stay).
    bool LoadTokenData();
    // E_SetTokenLabel (slot, 1, 0, 0, label) through the slot's vendor list.
    CK_RV SetTokenName(const char* label);

    bool _ReadSlotInfo();
    bool _ReadTokenInfo();
    bool _AddP11Obj(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS objClass);
    bool _InitializeFuncList();

    std::string tokenModel;
    std::string tokenUtcTime;
    CK_ULONG ulTotalPrivateMemory = 0;
    CK_ULONG ulFreePrivateMemory = 0;
    CK_ULONG ulFreePublicMemory = 0;
    CK_ULONG ulTotalPublicMemory = 0;
    CK_ULONG ulMinPinLen = 0;
    CK_ULONG ulMaxPinLen = 0;
    CK_ULONG ulRwSessionCount = 0;
    CK_ULONG ulMaxRwSessionCount = 0;
    CK_ULONG ulSessionCount = 0;
    CK_ULONG ulMaxSessionCount = 0;
    CK_FLAGS slotFlags = 0;
    CK_FLAGS tokenFlags = 0;
    const CK_SLOT_ID slotID;
    CK_ULONG rsaMaxKeyBits = 0;
    CK_ULONG rsaMinKeyBits = 0;
    std::string slotDesc;
    std::string slotManufacturer;
    CK_SESSION_HANDLE cachedSession = 0;
    CK_VERSION slotHwVersion{};
    CK_VERSION slotFwVersion{};
    std::string label;
    std::string tokenSerial;
    CK_VERSION tokenHwVersion{};
    CK_VERSION tokenFwVersion{};
    bool tokenPresent = false;
    bool tokenRecognised = false;
    std::list<MGR_P11_OBJ> objects;
    E_AUX_FUNCTION_LIST* auxList = nullptr;
    void* auxModule = nullptr;
};

#endif  // MGR_MGR_SLOT_H

// The vendor extension list as an application that loads the built module
// sees it: its bytes, where its entries point, and what the entries answer
// before C_Initialize.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "p11/aux_function_list.h"

namespace {

// Loads the built module with dlopen and examines the vendor list it exports, first as raw bytes
// and addresses, then by calling its entries. Each test holds its own LoadedModule, looks the
// getter up by name and takes the list from it without calling C_Initialize. The layout test reads
// pointers through EntryAt and expects nulls where IsSetEntry says so; the behaviour test runs a
// table of calls that share one block of arguments. The entries are code of the module, so they
// may be called only while the LoadedModule lives.
class LoadedModule {
public:
    // RTLD_NOW resolves the module's function references at load, so an unresolved one fails here
    // and shows up in dlerror() instead of in the middle of a test. RTLD_LOCAL keeps its symbols
    // out of the global scope.
    LoadedModule() : handle_(dlopen(CSP11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    // Runs after a failed load too, because a failed ASSERT only returns from the test body; the
    // handle is null then.
    ~LoadedModule() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* handle() const { return handle_; }
    E_GetAuxFunctionList_t Getter() const {
        // A null handle means the default search scope on Linux, not an error, so both tests
        // assert the handle before they come here.
        return reinterpret_cast<E_GetAuxFunctionList_t>(dlsym(handle_, "E_GetAuxFunctionList"));
    }

private:
    void* handle_;
};

// Entry k read the way the manager reads it: the pointer at byte 2 + k * P.
void* EntryAt(const E_AUX_FUNCTION_LIST* list, size_t k) {
    void* entry = nullptr;
    // Copied bytewise because the two leading bytes leave the pointers unaligned: with 8-byte
    // pointers entry 0 starts at byte 2 and entry 1 at byte 10.
    memcpy(&entry, reinterpret_cast<const uint8_t*>(list) + AuxEntryOffset(k), sizeof(entry));
    return entry;
}

// Entries 10 to 13, and any from 17 up, are expected to be null.
bool IsSetEntry(size_t k) { return k <= 9 || (k >= 14 && k <= 16); }

TEST(AuxFunctionList, BytesEntriesAndAddress) {
    LoadedModule module;
    ASSERT_NE(nullptr, module.handle()) << dlerror();
    E_GetAuxFunctionList_t get = module.Getter();
    ASSERT_NE(nullptr, get);
    EXPECT_EQ(static_cast<CK_RV>(CKR_ARGUMENTS_BAD), get(nullptr));

    // No C_Initialize: the list is handed out all the same, at one address.
    E_AUX_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(static_cast<CK_RV>(CKR_OK), get(&list));
    ASSERT_NE(nullptr, list);
    E_AUX_FUNCTION_LIST* again = nullptr;
    ASSERT_EQ(static_cast<CK_RV>(CKR_OK), get(&again));
    EXPECT_EQ(list, again);

    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(list);
    // The two bytes before entry 0 are compared one by one, so the result does not depend on the
    // byte order of the host.
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(0, bytes[1]);
    Dl_info moduleInfo{};
    // Unlike most calls of its kind, dladdr returns 0 on failure. The load base found for the
    // getter is the reference for every entry below.
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(get), &moduleInfo));
    for (size_t k = 0; k < AUX_ENTRY_COUNT; ++k) {
        void* entry = EntryAt(list, k);
        if (!IsSetEntry(k)) {
            EXPECT_EQ(nullptr, entry) << "entry " << k;
            continue;
        }
        // Every set entry is a distinct function of the module itself.
        ASSERT_NE(nullptr, entry) << "entry " << k;
        Dl_info info{};
        ASSERT_NE(0, dladdr(entry, &info)) << "entry " << k;
        EXPECT_EQ(moduleInfo.dli_fbase, info.dli_fbase) << "entry " << k;
        // Comparing with earlier entries only covers each pair once. Entry 14, for example, is
        // held against 0 to 9 and passes over the null ones.
        for (size_t j = 0; j < k; ++j) {
            if (IsSetEntry(j)) {
                EXPECT_NE(EntryAt(list, j), entry) << k << " and " << j;
            }
        }
    }
    // The named members lie where the manager reads them.
    EXPECT_EQ(reinterpret_cast<void*>(list->E_QueryLoginTimeout), EntryAt(list, 7));
    // With 8-byte pointers entry 7 lies at byte 58 and entry 16, the last set one, at byte 130.
    // Padding put into the struct by normal alignment would shift both members and fail here.
    EXPECT_EQ(reinterpret_cast<void*>(list->E_EndTransaction), EntryAt(list, 16));
}

// Before C_Initialize each entry checks its own arguments first, then
// answers that the library is not initialised; the reserved entry answers
// CKR_OK.
TEST(AuxFunctionList, EntriesBeforeInitialize) {
    LoadedModule module;
    ASSERT_NE(nullptr, module.handle()) << dlerror();
    E_AUX_FUNCTION_LIST* f = nullptr;
    ASSERT_EQ(static_cast<CK_RV>(CKR_OK), module.Getter()(&f));

    uint8_t pinInfo[16] = {};
    int32_t slotId = 0, code = 0, value = 0;
    CK_ULONG ms = 0;
    CK_ULONG buffer = 0;
    // Matches the buffer, so the complete query row has no fault in its length.
    CK_ULONG length = sizeof(buffer);
    // All zero, yet the format row expects to get past the argument check: before C_Initialize
    // only a missing pointer is refused, not the contents.
    uint8_t params[80] = {};
    char data = 0;
    const char label[] = "label";
    // The slot id names no slot, so nothing past the checks can pass.
    constexpr CK_SLOT_ID kNoSlot = 77;
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture; the test's locals reach them
        // through the void pointer. kNoSlot needs no capture because it is constexpr.
        CK_RV (*call)(E_AUX_FUNCTION_LIST*, void*);
        CK_RV expected;
    };
    // Filled by position, so the initialiser must follow the member order. Swapping slotId, code
    // and value would still compile, as they share one type.
    struct Args {
        uint8_t* pinInfo;
        int32_t *slotId, *code, *value;
        CK_ULONG* ms;
        CK_ULONG* buffer;
        CK_ULONG* length;
        const FormatParams* params;
        char* data;
        const char* label;
    } a{pinInfo, &slotId, &code, &value, &ms, &buffer, &length,
        reinterpret_cast<const FormatParams*>(params), &data, label};
    // Entries that take pointers have a row with one missing and a row with all present. The
    // library is uninitialised in both, so an entry that looked at initialisation first would fail
    // the former.
    const Case kCases[] = {
        {"format, no params",
         [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_FormatToken(kNoSlot, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"format",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_FormatToken(kNoSlot, static_cast<Args*>(p)->params);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"label, none",
         [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_SetTokenLabel(kNoSlot, 1, 0, 0, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"label",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_SetTokenLabel(kNoSlot, 1, 0, 0, static_cast<Args*>(p)->label);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"pin info, no buffer",
         [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_GetPinInfo(kNoSlot, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"pin info",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_GetPinInfo(kNoSlot, static_cast<Args*>(p)->pinInfo);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"wait, no code",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             Args* x = static_cast<Args*>(p);
             // Only the code pointer is at fault: the last argument is null in the complete row as
             // well. CKF_DONT_BLOCK asks for no waiting should the check let the call through.
             return l->E_WaitForSlotEventEx(CKF_DONT_BLOCK, x->slotId, nullptr, x->value, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"wait",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             Args* x = static_cast<Args*>(p);
             // Flags of 0 ask for a blocking wait, so the answer has to come before any waiting
             // starts, or the test would hang.
             return l->E_WaitForSlotEventEx(0, x->slotId, x->code, x->value, nullptr);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"reserved", [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_Reserved4(); }, CKR_OK},
        {"set time-out",
         [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_SetLoginTimeout(kNoSlot, 0); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"get time-out, no output",
         [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_GetLoginTimeout(kNoSlot, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"get time-out",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_GetLoginTimeout(kNoSlot, static_cast<Args*>(p)->ms);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"query false, everything else wrong too",
         [](E_AUX_FUNCTION_LIST* l, void*) {
             // Three arguments are wrong at once, so this row fixes the answer but not which check
             // gives it.
             return l->E_QueryLoginTimeout(kNoSlot, CK_FALSE, nullptr, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"query, no length",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_QueryLoginTimeout(kNoSlot, CK_TRUE, static_cast<Args*>(p)->buffer, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"query",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             Args* x = static_cast<Args*>(p);
             return l->E_QueryLoginTimeout(kNoSlot, CK_TRUE, x->buffer, x->length);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"notify, no buffer",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_NotifyUpdate(kNoSlot, static_cast<Args*>(p)->data, nullptr);
         },
         CKR_ARGUMENTS_BAD},
        {"notify",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             Args* x = static_cast<Args*>(p);
             // One char serves as both arguments, since only the presence of the pointers matters
             // here.
             return l->E_NotifyUpdate(kNoSlot, x->data, x->data);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"touch, no data",
         [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_TouchSlot(kNoSlot, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"touch",
         [](E_AUX_FUNCTION_LIST* l, void* p) {
             return l->E_TouchSlot(kNoSlot, static_cast<Args*>(p)->data);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"begin", [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_BeginTransaction(kNoSlot); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"begin ex",
         [](E_AUX_FUNCTION_LIST* l, void*) {
             return l->E_BeginTransactionEx(kNoSlot, 0, 0, 0, 0, 0);
         },
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"end", [](E_AUX_FUNCTION_LIST* l, void*) { return l->E_EndTransaction(kNoSlot); },
         CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    for (const Case& c : kCases) {
        // EXPECT rather than ASSERT, so one wrong answer does not hide the rows after it.
        EXPECT_EQ(c.expected, c.call(f, &a)) << c.name;
    }
    EXPECT_EQ(0, code) << "nothing was waited for";
}

}  // namespace

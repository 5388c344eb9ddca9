// Finding one object among N: C_FindObjectsInit, C_FindObjects and
// C_FindObjectsFinal through the module on a formatted virtual card (with
// the card commands each search costs), beside the same search on a software
// token (SoftHSM2, loaded from CSP11_SOFTHSM_MODULE or its Debian path; its
// benchmarks are skipped when it is not installed). N is 10, 50 and as many
// objects as fit the card. Run in a private IPC namespace:
//   testing/sandbox.sh build/bench/csp11_bench_card --benchmark_filter=Find
#include <dlfcn.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/p11_types.h"
#include "common/slot.h"
#include "common/token/module_settings.h"
#include "common/token/token_format.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/transport/pcsc_standin.h"

namespace {

namespace standin = vcard::pcsc_standin;

constexpr const char* kReader = "Orlimar KavelWren 00 00";
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr const char* kTarget = "target";
constexpr const char* kSoftHsmDefault = "/usr/lib/softhsm/libsofthsm2.so";
// Arguments: the object counts; 0 stands for as many as fit the card.
constexpr int kAllThatFit = 0;
// The card is filled up to this many objects at most.
constexpr int kFillCap = 4096;

CK_UTF8CHAR_PTR Utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// A token holding N public token data objects, one of them labelled
// "target", behind one of the two PKCS#11 function lists.
class Bed {
public:
    virtual ~Bed() = default;
    bool ok() const { return list_ != nullptr && session_ != CK_INVALID_HANDLE; }
    const std::string& error() const { return error_; }
    int count() const { return count_; }
    bool full() const { return full_; }
    // What the creation that found the token full answered.
    CK_RV fullCode() const { return fullCode_; }

    // Adds objects until there are n (or until the token is full when n is
    // kAllThatFit); the first one made is the target.
    void FillTo(int n) {
        const int goal = n == kAllThatFit ? kFillCap : n;
        while (!full_ && count_ < goal) {
            const std::string label = count_ == 0 ? kTarget : "other-" + std::to_string(count_);
            CK_OBJECT_CLASS cls = CKO_DATA;
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            CK_ATTRIBUTE t[] = {
                {CKA_CLASS, &cls, sizeof(cls)},
                {CKA_TOKEN, &yes, sizeof(yes)},
                {CKA_PRIVATE, &no, sizeof(no)},
                {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            };
            CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
            const CK_RV rv = list_->C_CreateObject(session_, t, 4, &o);
            if (rv != CKR_OK) {
                full_ = true;
                fullCode_ = rv;
                break;
            }
            ++count_;
        }
    }

    // One whole search; false unless it found exactly the target.
    bool FindTarget() {
        CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(kTarget), std::strlen(kTarget)};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        const bool ok = list_->C_FindObjectsInit(session_, &t, 1) == CKR_OK &&
                        list_->C_FindObjects(session_, found, 4, &n) == CKR_OK;
        return list_->C_FindObjectsFinal(session_) == CKR_OK && ok && n == 1;
    }

protected:
    CK_FUNCTION_LIST_PTR list_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    std::string error_;
    int count_ = 0;
    bool full_ = false;
    CK_RV fullCode_ = CKR_OK;
};

// The module on a formatted virtual card in the in-process PC/SC stand-in.
class CardBed : public Bed {
public:
    CardBed() {
        setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
        standin::Reset();
        standin::AddReader(kReader);
        standin::InsertCard(kReader,
                            std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("aes")));
        if (C_GetFunctionList(&list_) != CKR_OK || C_Initialize(nullptr) != CKR_OK) {
            error_ = "C_Initialize failed";
            list_ = nullptr;
            return;
        }
        const CK_SLOT_ID slotId = GetSlotManager()->FindSlotIdByReaderName(kReader);
        std::shared_ptr<Slot> slot = GetSlotManager()->GetSlot(slotId);
        FormatParams params;
        std::memset(&params, 0, sizeof(params));
        SetFormatParamsTexts(&params, "Find bench", kSoPin, kUserPin);
        params.soMaxTries = 3;
        params.userMaxTries = 5;
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (!slot || slot->FormatToken(&params) != CKR_OK ||
            C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) !=
                CKR_OK ||
            C_Login(h, CKU_USER, Utf8(kUserPin), std::strlen(kUserPin)) != CKR_OK) {
            error_ = "the card could not be formatted or logged in";
            return;
        }
        session_ = h;
        slotId_ = slotId;
    }
    CK_SLOT_ID slotId() const { return slotId_; }
    ~CardBed() override {
        C_Finalize(nullptr);
        standin::Reset();
    }

private:
    CK_SLOT_ID slotId_ = 0;
};

// SoftHSM2 with a token of its own in a temporary directory.
class SoftBed : public Bed {
public:
    SoftBed() {
        const char* path = std::getenv("CSP11_SOFTHSM_MODULE");
        lib_ = dlopen(path != nullptr ? path : kSoftHsmDefault, RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) {
            error_ = "SoftHSM2 is not installed";
            return;
        }
        char dirTemplate[] = "/tmp/find-bench-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) {
            error_ = "no temporary directory";
            return;
        }
        dir_ = dirTemplate;
        const std::string tokens = dir_ + "/tokens";
        const std::string conf = dir_ + "/softhsm2.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        if (f == nullptr || mkdir(tokens.c_str(), 0700) != 0) {
            if (f != nullptr) std::fclose(f);
            error_ = "cannot write the SoftHSM2 configuration";
            return;
        }
        std::fprintf(f, "directories.tokendir = %s\nobjectstore.backend = file\n", tokens.c_str());
        std::fclose(f);
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
        if (getList == nullptr || getList(&list_) != CKR_OK ||
            list_->C_Initialize(nullptr) != CKR_OK) {
            error_ = "SoftHSM2 does not initialise";
            list_ = nullptr;
            return;
        }
        Prepare();
    }
    ~SoftBed() override {
        if (list_ != nullptr) list_->C_Finalize(nullptr);
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

private:
    void Prepare() {
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof(label));
        std::memcpy(label, "find bench", 10);
        if (list_->C_GetSlotList(CK_FALSE, slots, &n) != CKR_OK || n == 0 ||
            list_->C_InitToken(slots[0], Utf8(kSoPin), std::strlen(kSoPin), label) != CKR_OK) {
            error_ = "SoftHSM2 token not initialised";
            return;
        }
        // The initialised token moves to a slot of its own.
        n = 8;
        if (list_->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return;
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        if (list_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &h) != CKR_OK ||
            list_->C_Login(h, CKU_SO, Utf8(kSoPin), std::strlen(kSoPin)) != CKR_OK ||
            list_->C_InitPIN(h, Utf8(kUserPin), std::strlen(kUserPin)) != CKR_OK ||
            list_->C_Logout(h) != CKR_OK ||
            list_->C_Login(h, CKU_USER, Utf8(kUserPin), std::strlen(kUserPin)) != CKR_OK) {
            error_ = "SoftHSM2 session not ready";
            return;
        }
        session_ = h;
    }

    void* lib_ = nullptr;
    std::string dir_;
};

CardBed& Card() {
    static CardBed bed;
    return bed;
}

SoftBed& Soft() {
    static SoftBed bed;
    return bed;
}

// The card's object count for an argument: kAllThatFit fills the card.
int CardCount(int arg) {
    Card().FillTo(arg);
    return Card().count();
}

void RunFinds(benchmark::State& state, Bed& bed, int objects, bool countApdus) {
    if (!bed.ok()) {
        state.SkipWithError(bed.error().c_str());
        return;
    }
    bed.FillTo(objects);
    if (bed.count() < objects) {
        const std::string why = "the token holds only " + std::to_string(bed.count()) +
                                " objects (code " + std::to_string(bed.fullCode()) + ")";
        state.SkipWithError(why.c_str());
        return;
    }
    // One search first, so that the caches are warm.
    if (!bed.FindTarget()) {
        state.SkipWithError("the search did not find the target");
        return;
    }
    if (countApdus) standin::ResetCallCounts();
    for (auto _ : state) {
        if (!bed.FindTarget()) {
            state.SkipWithError("the search did not find the target");
            break;
        }
    }
    state.counters["objects"] = bed.count();
    if (countApdus) {
        state.counters["apdus_per_find"] = benchmark::Counter(
            standin::CallCount(standin::Fn::kTransmit), benchmark::Counter::kAvgIterations);
        state.counters["transactions_per_find"] =
            benchmark::Counter(standin::CallCount(standin::Fn::kBeginTransaction),
                               benchmark::Counter::kAvgIterations);
    }
}

void BM_FindOneAmongOnCard(benchmark::State& state) {
    const int arg = static_cast<int>(state.range(0));
    RunFinds(state, Card(), arg == kAllThatFit ? CardCount(kAllThatFit) : arg, true);
    if (Card().full()) {
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof(info));
        C_GetTokenInfo(Card().slotId(), &info);
        state.SetLabel("card full: C_CreateObject answered " + std::to_string(Card().fullCode()) +
                       " with " + std::to_string(info.ulFreePublicMemory) + " of " +
                       std::to_string(info.ulTotalPublicMemory) + " bytes free");
    }
}
BENCHMARK(BM_FindOneAmongOnCard)
    ->Arg(10)
    ->Arg(kAllThatFit)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

// The same counts on the software token; "all that fit" is the card's count.
void BM_FindOneAmongOnSoftToken(benchmark::State& state) {
    const int arg = static_cast<int>(state.range(0));
    const int objects = arg == kAllThatFit ? CardCount(kAllThatFit) : arg;
    RunFinds(state, Soft(), objects, false);
}
BENCHMARK(BM_FindOneAmongOnSoftToken)
    ->Arg(10)
    ->Arg(kAllThatFit)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

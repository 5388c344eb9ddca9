// The card pulled, and pcscd restarted, under threads that keep calling,
// through pcscd and the virtual card: each call answers what happened to it
// (CKR_DEVICE_REMOVED for the card, CKR_DEVICE_ERROR for the daemon,
// CKR_SESSION_HANDLE_INVALID once its session is gone), never a memory,
// argument or general failure, and the slot's description answers CKR_OK
// all along. Runs inside scripts/with-virtual-card.
#include <PCSC/winscard.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "common/slot.h"
#include "p11/e2e_test/card_process_steps.h"
#include "p11/slot_manager.h"
#include "p11/terminal_session.h"
#include "testing/fork_child.h"

namespace {

using card_process_steps::OpenLoggedIn;
using testing_support::ChildProcess;
using testing_support::StartChild;
using testing_support::SyncPipe;
constexpr int kBoundMs = 60000;
constexpr auto kBound = std::chrono::seconds(60);
// Calls each worker makes before the card goes, so that all are busy.
constexpr int kCallsBefore = 2;
CK_BYTE kKeyId[] = {0x3C, 0x01};
// Data object sizes: small, so that what torn writes leave behind never
// fills the card over the rounds.
constexpr size_t kSmall = 60;
constexpr size_t kLarge = 300;
CK_BYTE kMessage[] = "the card goes while this is signed";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

CK_SLOT_ID SlotOf(const std::string& reader) {
    return card_process_steps::SlotOf(reader.c_str());
}

std::shared_ptr<Slot> SlotObject(const std::string& reader) {
    const CK_SLOT_ID id = SlotOf(reader);
    return id != 0 ? GetSlotManager()->GetSlot(id) : nullptr;
}

// Waits (polling the slot manager) until cond holds.
bool WaitUntil(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return cond();
}

CK_OBJECT_HANDLE FindKey(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, kKeyId, sizeof(kKeyId)}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    if (C_FindObjectsInit(h, t, 2) != CKR_OK) return CK_INVALID_HANDLE;
    if (C_FindObjects(h, &found, 1, &n) != CKR_OK) n = 0;
    C_FindObjectsFinal(h);
    return n == 1 ? found : CK_INVALID_HANDLE;
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(h, &mech, key);
    if (rv != CKR_OK) return rv;
    CK_BYTE sig[256];
    CK_ULONG len = sizeof(sig);
    return C_Sign(h, kMessage, sizeof(kMessage), sig, &len);
}

CK_RV CreateData(CK_SESSION_HANDLE h, size_t size, CK_OBJECT_HANDLE* obj) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_BYTE> value(size, 0x3A);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_TOKEN, &yes, sizeof(yes)},
                        {CKA_VALUE, value.data(), value.size()}};
    return C_CreateObject(h, t, 3, obj);
}

CK_RV CreateAndDestroy(CK_SESSION_HANDLE h) {
    CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
    const CK_RV rv = CreateData(h, 300, &obj);
    return rv != CKR_OK ? rv : C_DestroyObject(h, obj);
}

// One thread per kind of call, each on a session of its own, calling until
// its session is gone; their answers by kind.
class Workers {
public:
    struct Kind {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE, CK_SLOT_ID)> call;
    };

    Workers(CK_SLOT_ID slot, const std::vector<Kind>& kinds) {
        for (const Kind& k : kinds) {
            futures_.push_back(std::async(std::launch::async, [this, slot, k] {
                CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
                CK_RV rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                         nullptr, &h);
                if (rv != CKR_OK) {
                    Note(std::string(k.name) + " (C_OpenSession)", rv, false);
                    return;
                }
                while (!stop_ && !Ends(rv)) {
                    rv = k.call(h, slot);
                    Note(k.name, rv, true);
                }
            }));
        }
    }
    ~Workers() { Stop(); }

    // The session is gone, or so is the token of a slot call.
    static bool Ends(CK_RV rv) {
        return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_TOKEN_NOT_PRESENT;
    }

    bool WaitBusy(int calls) {
        return WaitUntil([&] {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const auto& entry : calls_)
                if (entry.second < calls) return false;
            return calls_.size() == futures_.size();
        });
    }
    // Waits for every worker to end by itself.
    bool WaitEnded() {
        const auto end = std::chrono::steady_clock::now() + kBound;
        for (auto& f : futures_)
            if (f.wait_until(end) != std::future_status::ready) return false;
        return true;
    }
    void Stop() {
        stop_ = true;
        for (auto& f : futures_) f.wait();
    }

    // Every answer that is not among `allowed`, with its kind and count.
    std::string Unexpected(const std::set<CK_RV>& allowed) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string out;
        for (const auto& entry : answers_) {
            if (allowed.count(entry.first.second) != 0) continue;
            char text[96];
            snprintf(text, sizeof(text), " %s 0x%lx x%d;", entry.first.first.c_str(),
                     static_cast<unsigned long>(entry.first.second), entry.second);
            out += text;
        }
        return out;
    }

private:
    void Note(const std::string& kind, CK_RV rv, bool counted) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++answers_[{kind, rv}];
        if (counted) ++calls_[kind];
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::pair<std::string, CK_RV>, int> answers_;
    std::map<std::string, int> calls_;
    std::vector<std::future<void>> futures_;
};

// The slot's description, asked again and again until stopped.
class SlotInfoAsker {
public:
    explicit SlotInfoAsker(CK_SLOT_ID slot)
        : future_(std::async(std::launch::async, [this, slot] {
              while (!stop_) {
                  CK_SLOT_INFO info;
                  const CK_RV rv = C_GetSlotInfo(slot, &info);
                  std::lock_guard<std::mutex> hold(mutex_);
                  ++answers_[rv];
              }
          })) {}
    ~SlotInfoAsker() { Stop(); }
    void Stop() {
        stop_ = true;
        future_.wait();
    }
    std::string Failures() {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string out;
        for (const auto& entry : answers_) {
            if (entry.first == CKR_OK) continue;
            char text[48];
            snprintf(text, sizeof(text), " 0x%lx x%d", static_cast<unsigned long>(entry.first),
                     entry.second);
            out += text;
        }
        return out;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<CK_RV, int> answers_;
    std::future<void> future_;
};

class PullCodes : public ::testing::Test {
protected:
    void SetUp() override {
        reader_ = Env("VCARD_READER");
        if (reader_.empty()) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        const CK_SLOT_ID slot = SlotOf(reader_);
        ASSERT_NE(0u, slot);
        ASSERT_EQ(CKR_OK, card_process_steps::FormatCard(slot, "Pull codes"));
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        ASSERT_EQ(CKR_OK, OpenLoggedIn(slot, &h));
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                               {CKA_ID, kKeyId, sizeof(kKeyId)}};
        CK_ATTRIBUTE prvT[] = {{CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_SIGN, &yes, sizeof(yes)},
                               {CKA_ID, kKeyId, sizeof(kKeyId)}};
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        ASSERT_EQ(CKR_OK, C_GenerateKeyPair(h, &mech, pubT, 3, prvT, 3, &pub, &prv));
    }
    void TearDown() override {
        while (C_Finalize(nullptr) == CKR_OK) {
        }
    }

    // A logged-in session on the token now in the reader, and the key.
    ::testing::AssertionResult LogIn(CK_SLOT_ID* slot, CK_OBJECT_HANDLE* key,
                                     CK_SESSION_HANDLE* session = nullptr) {
        *slot = SlotOf(reader_);
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        CK_RV rv = OpenLoggedIn(*slot, &h);
        if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "login: 0x" << std::hex << rv;
        if (session != nullptr) *session = h;
        *key = FindKey(h);
        if (*key == CK_INVALID_HANDLE) return ::testing::AssertionFailure() << "no key";
        return ::testing::AssertionSuccess();
    }

    std::string reader_;
};

// The card is pulled under calls of every kind that works on the card, in
// several rounds; it goes back in between.
TEST_F(PullCodes, CallsThatMeetThePullAnswerDeviceRemoved) {
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (cardPid <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        CK_SLOT_ID slot = 0;
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        ASSERT_TRUE(LogIn(&slot, &key)) << "round " << round;
        const std::shared_ptr<Slot> before = SlotObject(reader_);
        auto setValue = [](CK_SESSION_HANDLE h, CK_SLOT_ID) {
            static thread_local CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
            static thread_local size_t size = kSmall;
            if (obj == CK_INVALID_HANDLE) {
                const CK_RV rv = CreateData(h, size, &obj);
                if (rv != CKR_OK) return rv;
            }
            size = size == kSmall ? kLarge : kSmall;
            std::vector<CK_BYTE> value(size, 0x7E);
            CK_ATTRIBUTE t = {CKA_VALUE, value.data(), value.size()};
            return C_SetAttributeValue(h, obj, &t, 1);
        };
        Workers workers(
            slot,
            {
                {"C_Sign", [key](CK_SESSION_HANDLE h, CK_SLOT_ID) { return Sign(h, key); }},
                {"C_Sign 2", [key](CK_SESSION_HANDLE h, CK_SLOT_ID) { return Sign(h, key); }},
                {"C_CreateObject/C_DestroyObject",
                 [](CK_SESSION_HANDLE h, CK_SLOT_ID) { return CreateAndDestroy(h); }},
                {"C_SetAttributeValue", setValue},
                {"C_GenerateRandom",
                 [](CK_SESSION_HANDLE h, CK_SLOT_ID) {
                     CK_BYTE buf[64];
                     return C_GenerateRandom(h, buf, sizeof(buf));
                 }},
                {"C_GetTokenInfo",
                 [](CK_SESSION_HANDLE, CK_SLOT_ID s) {
                     CK_TOKEN_INFO info;
                     return C_GetTokenInfo(s, &info);
                 }},
            });
        SlotInfoAsker asker(slot);
        ASSERT_TRUE(workers.WaitBusy(kCallsBefore)) << "round " << round;

        ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // out
        EXPECT_TRUE(workers.WaitEnded()) << "round " << round << ": a worker never ended";
        asker.Stop();
        workers.Stop();
        ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // back in
        EXPECT_EQ("", workers.Unexpected({CKR_OK, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID,
                                          CKR_TOKEN_NOT_PRESENT}))
            << "round " << round;
        EXPECT_EQ("", asker.Failures()) << "round " << round << ": C_GetSlotInfo";
        ASSERT_TRUE(WaitUntil([&] {
            const std::shared_ptr<Slot> now = SlotObject(reader_);
            return now && now != before && now->HasToken();
        })) << "round " << round << ": the card did not come back";
    }
}

// Processes that each sign with several threads meet the pull together;
// every answer in every process says what happened.
class PullCodesInProcesses : public PullCodes {
protected:
    static constexpr int kProcesses = 3;
    static constexpr int kSigners = 4;
    // A child's exit codes.
    static constexpr int kAllAnswersRight = 0;
    static constexpr int kWrongAnswer = 20;
    static constexpr int kSignerStuck = 21;
    static constexpr int kNoStart = 10;

    // The children are forked before this process starts any thread.
    void SetUp() override {
        const std::string reader = Env("VCARD_READER");
        for (int p = 0; p < kProcesses && !reader.empty(); ++p) {
            go_.emplace_back(new SyncPipe());
            busy_.emplace_back(new SyncPipe());
            SyncPipe* go = go_.back().get();
            SyncPipe* busy = busy_.back().get();
            children_.push_back(StartChild([reader, go, busy]() -> int {
                if (!go->WaitSignal(kBoundMs) || C_Initialize(nullptr) != CKR_OK) return kNoStart;
                const CK_SLOT_ID slot = SlotOf(reader);
                CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
                if (slot == 0 || OpenLoggedIn(slot, &h) != CKR_OK) return kNoStart + 1;
                const CK_OBJECT_HANDLE key = FindKey(h);
                if (key == CK_INVALID_HANDLE) return kNoStart + 2;
                std::vector<Workers::Kind> kinds;
                for (int t = 0; t < kSigners; ++t) {
                    kinds.push_back({kSignerNames[t], [key](CK_SESSION_HANDLE s, CK_SLOT_ID) {
                                         return Sign(s, key);
                                     }});
                }
                int result = kAllAnswersRight;
                {
                    Workers workers(slot, kinds);
                    if (!workers.WaitBusy(kCallsBefore)) return kNoStart + 3;
                    busy->Signal();
                    if (!workers.WaitEnded()) result = kSignerStuck;
                    workers.Stop();
                    const std::string wrong = workers.Unexpected(
                        {CKR_OK, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID});
                    if (result == kAllAnswersRight && !wrong.empty()) {
                        fprintf(stderr, "process %d answered:%s\n", static_cast<int>(getpid()),
                                wrong.c_str());
                        result = kWrongAnswer;
                    }
                }
                C_Finalize(nullptr);
                return result;
            }));
        }
        PullCodes::SetUp();
    }

    static constexpr const char* kSignerNames[kSigners] = {"C_Sign 1", "C_Sign 2", "C_Sign 3",
                                                           "C_Sign 4"};
    std::vector<std::unique_ptr<SyncPipe>> go_, busy_;
    std::vector<ChildProcess> children_;
};

TEST_F(PullCodesInProcesses, SignersInSeveralProcessesAnswerDeviceRemoved) {
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (cardPid <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    const std::shared_ptr<Slot> before = SlotObject(reader_);
    for (auto& go : go_) go->Signal();
    for (size_t p = 0; p < busy_.size(); ++p)
        ASSERT_TRUE(busy_[p]->WaitSignal(kBoundMs)) << "process " << p << " never got to work";

    ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // out
    std::vector<int> results;
    for (ChildProcess& child : children_) results.push_back(child.Wait());
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));  // back in
    for (size_t p = 0; p < results.size(); ++p) {
        EXPECT_EQ(kAllAnswersRight, results[p])
            << "process " << p << ": " << (results[p] == kWrongAnswer ? "a wrong answer"
                                           : results[p] == kSignerStuck ? "a signer never ended"
                                                                        : "did not start");
    }
    EXPECT_TRUE(WaitUntil([&] {
        const std::shared_ptr<Slot> now = SlotObject(reader_);
        return now && now != before && now->HasToken();
    })) << "the card did not come back";
}

// pcscd restarts under threads that sign: a call answers CKR_DEVICE_ERROR
// for the daemon that went away, or CKR_DEVICE_REMOVED, and the sessions
// end with the old token; the token then works again.
TEST_F(PullCodes, APcscdRestartUnderSignersAnswersDeviceError) {
    const pid_t bed = static_cast<pid_t>(atoi(Env("VCARD_BED_PID").c_str()));
    if (bed <= 0) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    constexpr int kSigners = 4;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_TRUE(LogIn(&slot, &key));
    const std::shared_ptr<Slot> before = SlotObject(reader_);
    const char* const kNames[kSigners] = {"C_Sign 1", "C_Sign 2", "C_Sign 3", "C_Sign 4"};
    std::vector<Workers::Kind> kinds;
    for (const char* name : kNames)
        kinds.push_back({name, [key](CK_SESSION_HANDLE h, CK_SLOT_ID) { return Sign(h, key); }});
    Workers workers(slot, kinds);
    SlotInfoAsker asker(slot);
    ASSERT_TRUE(workers.WaitBusy(kCallsBefore));

    ASSERT_EQ(0, kill(bed, SIGUSR2));
    EXPECT_TRUE(workers.WaitEnded()) << "a signer never ended";
    asker.Stop();
    workers.Stop();
    EXPECT_EQ("", workers.Unexpected({CKR_OK, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED,
                                      CKR_SESSION_HANDLE_INVALID}));
    EXPECT_EQ("", asker.Failures()) << "C_GetSlotInfo";

    ASSERT_TRUE(WaitUntil([&] {
        const std::shared_ptr<Slot> now = SlotObject(reader_);
        return now && now != before && now->HasToken();
    })) << "the token did not come back";
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_TRUE(LogIn(&slot, &key, &h));
    EXPECT_EQ(CKR_OK, Sign(h, key));
}

}  // namespace

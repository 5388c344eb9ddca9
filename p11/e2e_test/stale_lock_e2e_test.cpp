// Writers killed one after another while another process signs, through
// pcscd (run with its debug log, which widens the race below). pcscd's
// cleanup of a killed client that held the card can leave the card's lock
// on the handle whose transaction began at that moment: the signer's. No
// process may then stop for good: the next writer gives up waiting for the
// card and tells the others, the signer renews its connection, and every
// writer gets to work while the signer keeps signing. Runs inside
// scripts/with-virtual-card.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/p11_types.h"
#include "p11/e2e_test/card_process_steps.h"
#include "p11/slot_manager.h"
#include "reader/lock_wait.h"
#include "testing/fork_child.h"

namespace {

using card_process_steps::FormatCard;
using card_process_steps::GenerateSigningPair;
using card_process_steps::OpenLoggedIn;
using card_process_steps::SlotOf;
using testing_support::ChildProcess;
using testing_support::StartChild;
using testing_support::SyncPipe;
using Bytes = std::vector<uint8_t>;

constexpr int kKills = 40;
constexpr int kSignThreads = 4;
// Freeze detector: far beyond the bound of any wait for the card.
constexpr int kFrozenMs = 30000;
// The kill falls somewhere within this many microseconds after the writer's
// first rewrite.
constexpr unsigned kKillWindowUs = 200000;
constexpr const char* kLabel = "stale lock writer";
const unsigned char kKeyId[] = {0x51, 0x7A};
const Bytes kValueA(600, 0x33);
const Bytes kValueB(900, 0x44);

// Counters the signer and the writers keep for the parent.
struct Shared {
    std::atomic<unsigned> signatures;
    std::atomic<unsigned> signErrors;
    std::atomic<unsigned long> lastSignError;
    std::atomic<unsigned> writerErrors;
    std::atomic<unsigned long> lastWriterError;
    // CKR_GENERAL_ERROR answered to either side: a card reset or a given-up
    // wait must answer a device code or be recovered from.
    std::atomic<unsigned> generalErrors;
    std::atomic<bool> stop;
};

CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    if (C_FindObjectsInit(h, t, n) != CKR_OK) return CK_INVALID_HANDLE;
    const CK_RV rv = C_FindObjects(h, found, 2, &count);
    C_FindObjectsFinal(h);
    return rv == CKR_OK && count == 1 ? found[0] : CK_INVALID_HANDLE;
}

CK_OBJECT_HANDLE FindData(CK_SESSION_HANDLE h) {
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(kLabel), strlen(kLabel)}};
    return FindOne(h, t, 1);
}

CK_OBJECT_HANDLE FindSigningKey(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_ID, const_cast<unsigned char*>(kKeyId), sizeof(kKeyId)}};
    return FindOne(h, t, 2);
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    Bytes digest(32, 0x5A);
    Bytes sig(512);
    CK_ULONG sigLen = sig.size();
    CK_RV rv = C_SignInit(h, &mech, key);
    if (rv == CKR_OK) rv = C_Sign(h, digest.data(), digest.size(), sig.data(), &sigLen);
    return rv;
}

// The token: a data object for the writers and a key pair for the signer.
void PrepareCard(const char* reader) {
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    const CK_SLOT_ID slotId = SlotOf(reader);
    ASSERT_NE(0u, slotId);
    ASSERT_EQ(CKR_OK, FormatCard(slotId, "Stale lock"));
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, OpenLoggedIn(slotId, &h));
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    Bytes value = kValueA;
    CK_ATTRIBUTE dataT[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char*>(kLabel), strlen(kLabel)},
        {CKA_VALUE, value.data(), value.size()},
    };
    CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, dataT, 4, &o));
    CK_OBJECT_HANDLE prv = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, GenerateSigningPair(h, 1024, kKeyId, sizeof(kKeyId), &prv));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
}

// Waits for a byte on fd for at most ms; false on time-out.
bool ReadByte(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && read(fd, &c, 1) == 1;
}

void Drain(int fd) {
    char buf[256];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

TEST(StaleCardLock, KilledWritersStopNeitherTheSignerNorTheNextWriter) {
    const char* reader = std::getenv("VCARD_READER");
    if (reader == nullptr) GTEST_SKIP() << "runs inside scripts/with-virtual-card";
    PrepareCard(reader);
    if (HasFatalFailure()) return;

    // Kept mapped for the whole test, so that the count of given-up waits
    // lasts.
    LockWaitNotice notice;
    ASSERT_TRUE(notice.Attach(reader));

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    Shared* shared = new (mem) Shared{};
    // The signer writes one byte per signature; the parent waits on them.
    int signed_[2];
    ASSERT_EQ(0, pipe2(signed_, O_NONBLOCK));

    SyncPipe signerReady;
    ChildProcess signer = StartChild([&]() -> int {
        if (C_Initialize(nullptr) != CKR_OK) return 11;
        const CK_SLOT_ID slotId = SlotOf(reader);
        CK_SESSION_HANDLE first = CK_INVALID_HANDLE;
        if (OpenLoggedIn(slotId, &first) != CKR_OK) return 12;
        signerReady.Signal();
        std::vector<std::thread> threads;
        for (int t = 0; t < kSignThreads; ++t) {
            threads.emplace_back([&] {
                CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
                CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
                while (!shared->stop.load()) {
                    if (h == CK_INVALID_HANDLE) {
                        const CK_RV rv =
                            C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
                        if (rv != CKR_OK) {
                            h = CK_INVALID_HANDLE;
                            shared->lastSignError = rv;
                            ++shared->signErrors;
                            if (rv == CKR_GENERAL_ERROR) ++shared->generalErrors;
                            continue;
                        }
                    }
                    if (key == CK_INVALID_HANDLE) key = FindSigningKey(h);
                    const CK_RV rv =
                        key == CK_INVALID_HANDLE ? CKR_KEY_HANDLE_INVALID : Sign(h, key);
                    if (rv == CKR_GENERAL_ERROR) ++shared->generalErrors;
                    if (rv != CKR_OK) {
                        shared->lastSignError = rv;
                        ++shared->signErrors;
                        continue;
                    }
                    ++shared->signatures;
                    const char c = 's';
                    if (write(signed_[1], &c, 1) < 0) {
                        // The parent is behind: the pipe is full, which is enough.
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        C_Finalize(nullptr);
        return 0;
    });
    ASSERT_TRUE(signerReady.WaitSignal(kFrozenMs)) << "signer: " << signer.Wait();

    std::mt19937 random(std::random_device{}());
    int freezes = 0;
    int kills = 0;
    for (int kill = 0; kill < kKills && freezes == 0; ++kill) {
        SyncPipe rewritten;
        // The writer rewrites the object again and again. A call that fails
        // is tried again (the card reset that pcscd makes once the lock is
        // free may fall into it): this test is about nobody stopping for
        // good, which the bound on the first rewrite catches.
        ChildProcess writer = StartChild([&]() -> int {
            auto retry = [&](auto step) {
                for (;;) {
                    const CK_RV rv = step();
                    if (rv == CKR_OK) return;
                    shared->lastWriterError = rv;
                    ++shared->writerErrors;
                    if (rv == CKR_GENERAL_ERROR) ++shared->generalErrors;
                }
            };
            retry([] { return C_Initialize(nullptr); });
            const CK_SLOT_ID slotId = SlotOf(reader);
            CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
            retry([&] {
                return C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &h);
            });
            retry([&] {
                const char* pin = card_process_steps::kUserPin;
                const CK_RV rv = C_Login(h, CKU_USER,
                                         reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                                         strlen(pin));
                return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
            });
            CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
            retry([&] {
                o = FindData(h);
                return o == CK_INVALID_HANDLE ? CKR_OBJECT_HANDLE_INVALID : CKR_OK;
            });
            for (unsigned i = 0;; ++i) {
                Bytes v = i % 2 == 0 ? kValueB : kValueA;
                CK_ATTRIBUTE a = {CKA_VALUE, v.data(), v.size()};
                retry([&] { return C_SetAttributeValue(h, o, &a, 1); });
                if (i == 0) rewritten.Signal();
            }
        });
        // The new writer gets to work, and the signer goes on signing.
        if (!rewritten.WaitSignal(kFrozenMs)) {
            ++freezes;
            // Looked at without reaping it: Kill reaps it below.
            siginfo_t info{};
            const bool ended = waitid(P_PID, static_cast<id_t>(writer.pid()), &info,
                                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
                               info.si_pid == writer.pid();
            ADD_FAILURE() << "kill " << kill << ": the writer did not get to the card ("
                          << (ended ? "it ended with " + std::to_string(info.si_status)
                                    : std::string("it waits"))
                          << ")";
        }
        Drain(signed_[0]);
        if (!ReadByte(signed_[0], kFrozenMs)) {
            ++freezes;
            ADD_FAILURE() << "kill " << kill << ": the signer stopped";
        }
        usleep(std::uniform_int_distribution<unsigned>(0, kKillWindowUs)(random));
        writer.Kill();
        ++kills;
    }

    shared->stop.store(true);
    // A frozen signer never ends by itself.
    if (freezes != 0) signer.Kill();
    EXPECT_EQ(0, signer.Wait());
    std::printf(
        "kills %d, freezes %d, waits given up %u, signatures %u, signer errors %u (last %#lx), "
        "writer retries %u (last error %#lx), general errors %u\n",
        kills, freezes, notice.Posted(), shared->signatures.load(), shared->signErrors.load(),
        shared->lastSignError.load(), shared->writerErrors.load(), shared->lastWriterError.load(),
        shared->generalErrors.load());
    // Errors that the card reset pcscd makes after a freed lock causes are
    // counted above; what must not happen is a freeze, or a call that
    // answers CKR_GENERAL_ERROR for it.
    EXPECT_EQ(0, freezes);
    EXPECT_EQ(0u, shared->generalErrors.load());
    close(signed_[0]);
    close(signed_[1]);
    munmap(mem, sizeof(Shared));
}

}  // namespace

// The reader monitor and device through pcscd, vpcd and the virtual card,
// linked to the real libpcsclite. Runs inside scripts/with-virtual-card,
// which names the reader and the card's process in the environment; the
// pcscd it finds there belongs to that private test bed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p11/slot_manager.h"
#include "reader/pcsc_dev.h"
#include "reader/rdr_mgr.h"
#include "reader/test/monitor_recorder.h"

namespace {

using reader_test::Kind;
using reader_test::Recorder;
using Bytes = std::vector<uint8_t>;

const Bytes kGetData86 = {0x00, 0xCA, 0x01, 0x86, 0x00};
const char kPcscdSocket[] = "/run/pcscd/pcscd.comm";
constexpr int kWaitMs = 20000;
constexpr uint8_t kAtrInitial = 0x3B;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

bool WaitUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The test bed's pcscd (the only one in this PID namespace) and its
// command line.
pid_t FindPcscd(std::vector<std::string>* argv) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "pcscd") continue;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        argv->clear();
        for (size_t pos = 0; pos < all.size();) {
            const size_t end = all.find('\0', pos);
            argv->push_back(all.substr(pos, end - pos));
            pos = end == std::string::npos ? all.size() : end + 1;
        }
        found = pid;
        break;
    }
    closedir(proc);
    return found;
}

void StartPcscd(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid != 0) return;
    setsid();
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// GET DATA 86 through a device: DEV_OK and 90 00 expected.
void RoundTrip(pcsc_dev_t& dev) {
    uint8_t resp[256];
    int32_t len = -1;
    uint8_t sw1 = 0, sw2 = 0;
    ASSERT_EQ(DEV_OK, dev.BeginTransaction());
    EXPECT_EQ(DEV_OK, dev.Transmit(kGetData86.data(), static_cast<int32_t>(kGetData86.size()), resp,
                                   sizeof(resp), &len, &sw1, &sw2));
    EXPECT_EQ(DEV_OK, dev.EndTransaction());
    EXPECT_EQ(0x90, sw1);
    EXPECT_EQ(0x00, sw2);
    EXPECT_GE(len, 0);
}

TEST(ReaderEndToEnd, CardComesGoesAndSurvivesAPcscdRestart) {
    const std::string reader = Env("VCARD_READER");
    const pid_t cardPid = static_cast<pid_t>(atoi(Env("VCARD_PID").c_str()));
    if (reader.empty() || cardPid <= 0) GTEST_SKIP() << "run through scripts/with-virtual-card";

    Recorder recorder;
    recorder.TakeDevices();
    SlotManager manager("TEST-READER-E2E");
    manager.SetObserver(&recorder);
    auto rdr = std::make_unique<RdrMgr>(&manager);

    // The card in the reader at start-up is reported before the start-up
    // wait ends, once, with its answer-to-reset.
    ASSERT_EQ(0, rdr->Start());
    ASSERT_EQ(0, WaitMonitorFirstPass(rdr.get()));
    ASSERT_EQ(1u, recorder.Count(Kind::kArrived, reader));
    const Bytes atr = recorder.EventsOf(reader)[0].atr;
    ASSERT_FALSE(atr.empty());
    EXPECT_EQ(kAtrInitial, atr[0]);
    std::unique_ptr<pcsc_dev_t> dev = recorder.LastTaken();
    ASSERT_NE(nullptr, dev);
    RoundTrip(*dev);

    // Out of the reader, and back.
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));
    ASSERT_TRUE(recorder.WaitFor(Kind::kRemoved, reader));
    EXPECT_EQ(1u, recorder.Count(Kind::kArrived, reader));
    ASSERT_EQ(0, kill(cardPid, SIGUSR1));
    ASSERT_TRUE(recorder.WaitFor(Kind::kArrived, reader, 2));
    dev = recorder.LastTaken();
    ASSERT_NE(nullptr, dev);
    RoundTrip(*dev);

    // pcscd goes away: every slot is reported reset and the monitor ends.
    std::vector<std::string> argv;
    const pid_t pcscd = FindPcscd(&argv);
    ASSERT_GT(pcscd, 0);
    ASSERT_EQ(0, kill(pcscd, SIGTERM));
    ASSERT_TRUE(recorder.WaitFor(Kind::kAllReset, ""));
    ASSERT_TRUE(WaitUntil([&] { return kill(pcscd, 0) != 0; }));

    // pcscd comes back; the next start runs a new monitor, which finds the
    // card again once the card has found its reader again.
    StartPcscd(argv);
    struct stat st;
    ASSERT_TRUE(WaitUntil([&] { return stat(kPcscdSocket, &st) == 0; }));
    ASSERT_EQ(0, rdr->Start());
    ASSERT_TRUE(recorder.WaitFor(Kind::kArrived, reader, 3));
    dev = recorder.LastTaken();
    ASSERT_NE(nullptr, dev);
    RoundTrip(*dev);
    EXPECT_EQ(1u, recorder.Count(Kind::kAllReset, ""));

    rdr.reset();
    manager.SetObserver(nullptr);
}

}  // namespace

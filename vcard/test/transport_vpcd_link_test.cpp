// The vpcd link against a stand-in for vpcd on the loopback interface:
// message framing, the control bytes, connection retries, removal and
// interruption.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/test/transport_fake_card.h"
#include "vcard/transport/vpcd_link.h"

namespace {

using vcard::VpcdLink;
using vcard_test::FakeCard;
using Bytes = std::vector<uint8_t>;

constexpr int kGenerousMs = 10000;
constexpr int kRetryMs = 10;

// The reader side: listens on 127.0.0.1 and talks the vpcd framing.
class FakeVpcd {
public:
    // Listens on `port`, or on a free port when 0.
    explicit FakeVpcd(uint16_t port = 0) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              listen(listen_fd_, 1) == 0;
        socklen_t len = sizeof(addr);
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~FakeVpcd() {
        CloseConnection();
        close(listen_fd_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    bool Accept() {
        pollfd pfd = {listen_fd_, POLLIN, 0};
        if (poll(&pfd, 1, kGenerousMs) != 1) return false;
        fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0;
    }
    void CloseConnection() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool SendRaw(const Bytes& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Length and payload in two writes, as vpcd sends them.
    bool SendMessage(const Bytes& payload) {
        return SendRaw({static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())}) &&
               SendRaw(payload);
    }
    // Reads `len` bytes; fewer when the card closes or nothing comes in time.
    Bytes ReceiveRaw(size_t len, int timeout_ms = kGenerousMs) {
        Bytes out;
        while (out.size() < len) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, timeout_ms) != 1) break;
            uint8_t buf[4096];
            const ssize_t n = recv(fd_, buf, std::min(sizeof(buf), len - out.size()), 0);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    Bytes ReceiveMessage() {
        const Bytes header = ReceiveRaw(2);
        if (header.size() != 2) return {};
        return ReceiveRaw((static_cast<size_t>(header[0]) << 8) | header[1]);
    }
    // True when the card closed the connection.
    bool SeesClose() {
        pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, kGenerousMs) != 1) return false;
        uint8_t b;
        return recv(fd_, &b, 1, 0) == 0;
    }
    // True when nothing arrives within a short while.
    bool Silent() { return ReceiveRaw(1, 100).empty(); }

private:
    int listen_fd_ = -1;
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

class Interrupt {
public:
    Interrupt() : fd_(eventfd(0, EFD_CLOEXEC)) {}
    ~Interrupt() { close(fd_); }
    void Fire() {
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof(one));
    }
    void Clear() {
        uint64_t value;
        (void)!read(fd_, &value, sizeof(value));
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A card that answers with a fixed byte string.
class FixedAnswerCard : public FakeCard {
public:
    explicit FixedAnswerCard(Bytes answer) : answer_(std::move(answer)) {}
    Bytes Transmit(const Bytes& apdu) override {
        FakeCard::Transmit(apdu);
        return answer_;
    }

private:
    Bytes answer_;
};

TEST(VpcdLinkAnswer, ControlsAndCommands) {
    auto card = std::make_shared<FakeCard>(0x42);
    VpcdLink link(card, "127.0.0.1", 1);
    struct Case {
        const char* name;
        Bytes payload;
        Bytes reply;
    };
    const Case kCases[] = {
        {"power off", {VpcdLink::kPowerOff}, {}},
        {"power on", {VpcdLink::kPowerOn}, {}},
        {"reset", {VpcdLink::kReset}, {}},
        {"ATR", {VpcdLink::kGetAtr}, card->Atr()},
        {"unknown control", {0x03}, {}},
        {"APDU", {0x00, 0xCA, 0x01, 0x86, 0x00}, {0x42, 0x90, 0x00}},
        {"2-byte APDU", {0x00, 0xCA}, {0x42, 0x90, 0x00}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(link.Answer(c.payload), c.reply) << c.name;
    }
    EXPECT_EQ(card->power_offs(), 1u);
    EXPECT_EQ(card->power_ons(), 1u);
    EXPECT_EQ(card->resets(), 1u);
    EXPECT_EQ(card->apdus().size(), 2u);
}

TEST(VpcdLinkAnswer, UnsendableCardAnswerBecomesAnError) {
    const Bytes kTooLong(VpcdLink::kMaxPayload + 1, 0x55);
    for (const Bytes& answer : {Bytes{}, kTooLong}) {
        VpcdLink link(std::make_shared<FixedAnswerCard>(answer), "127.0.0.1", 1);
        EXPECT_EQ(link.Answer({0x00, 0xB0, 0x00, 0x00, 0x00}), (Bytes{0x6F, 0x00})) << answer.size();
    }
    // The largest answer that fits goes through whole.
    const Bytes kLargest(VpcdLink::kMaxPayload, 0x66);
    VpcdLink link(std::make_shared<FixedAnswerCard>(kLargest), "127.0.0.1", 1);
    EXPECT_EQ(link.Answer({0x00, 0xB0, 0x00, 0x00, 0x00}), kLargest);
}

class VpcdLinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vpcd_.ok()); }

    // Connects the link and serves in the background.
    void StartServing(VpcdLink& link) {
        ASSERT_EQ(link.Connect(interrupt_.fd(), kRetryMs), VpcdLink::Outcome::kConnected);
        ASSERT_TRUE(vpcd_.Accept());
        serving_ = std::async(std::launch::async, [&] { return link.Serve(interrupt_.fd()); });
    }
    VpcdLink::Outcome Served() {
        if (serving_.wait_for(std::chrono::milliseconds(kGenerousMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the link did not stop serving";
            interrupt_.Fire();
            return serving_.get();
        }
        return serving_.get();
    }

    FakeVpcd vpcd_;
    Interrupt interrupt_;
    std::future<VpcdLink::Outcome> serving_;
};

TEST_F(VpcdLinkTest, SessionAsPcscdRunsIt) {
    auto card = std::make_shared<FakeCard>(0x42);
    VpcdLink link(card, "127.0.0.1", vpcd_.port());
    StartServing(link);

    ASSERT_TRUE(vpcd_.SendMessage({VpcdLink::kPowerOn}));
    ASSERT_TRUE(vpcd_.SendMessage({VpcdLink::kGetAtr}));
    EXPECT_EQ(vpcd_.ReceiveMessage(), card->Atr());
    ASSERT_TRUE(vpcd_.SendMessage({0x00, 0xCA, 0x01, 0x86, 0x00}));
    EXPECT_EQ(vpcd_.ReceiveMessage(), (Bytes{0x42, 0x90, 0x00}));
    // A message in dribs: half a length, the rest of it, the payload in two.
    ASSERT_TRUE(vpcd_.SendRaw({0x00}));
    ASSERT_TRUE(vpcd_.SendRaw({0x04, 0x00, 0xA4}));
    ASSERT_TRUE(vpcd_.SendRaw({0x04, 0x00}));
    EXPECT_EQ(vpcd_.ReceiveMessage(), (Bytes{0x42, 0x90, 0x00}));
    // Two messages in one write.
    ASSERT_TRUE(vpcd_.SendRaw({0x00, 0x01, VpcdLink::kReset, 0x00, 0x01, VpcdLink::kGetAtr}));
    EXPECT_EQ(vpcd_.ReceiveMessage(), card->Atr());
    ASSERT_TRUE(vpcd_.SendMessage({VpcdLink::kPowerOff}));
    EXPECT_TRUE(vpcd_.Silent());

    // pcscd going away closes the connection.
    vpcd_.CloseConnection();
    EXPECT_EQ(Served(), VpcdLink::Outcome::kClosed);
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(card->power_ons(), 1u);
    EXPECT_EQ(card->resets(), 1u);
    EXPECT_EQ(card->power_offs(), 1u);
    EXPECT_EQ(card->apdus().size(), 2u);
}

TEST_F(VpcdLinkTest, InterruptionKeepsTheCardInTheReader) {
    auto card = std::make_shared<FakeCard>(0x42);
    VpcdLink link(card, "127.0.0.1", vpcd_.port());
    StartServing(link);
    interrupt_.Fire();
    EXPECT_EQ(Served(), VpcdLink::Outcome::kInterrupted);
    EXPECT_TRUE(link.connected());
    interrupt_.Clear();

    // Serving again picks up where it stopped.
    serving_ = std::async(std::launch::async, [&] { return link.Serve(interrupt_.fd()); });
    ASSERT_TRUE(vpcd_.SendMessage({0x00, 0xCA, 0x01, 0x86, 0x00}));
    EXPECT_EQ(vpcd_.ReceiveMessage(), (Bytes{0x42, 0x90, 0x00}));
    interrupt_.Fire();
    EXPECT_EQ(Served(), VpcdLink::Outcome::kInterrupted);

    // Taking the card out is closing the connection.
    link.Disconnect();
    EXPECT_TRUE(vpcd_.SeesClose());
}

// A card whose fault plan tears it out after a command leaves the reader:
// the command gets no answer and vpcd sees the connection close.
TEST_F(VpcdLinkTest, TornCardLeavesTheReader) {
    auto card = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("plain"));
    card->Knobs().fault = {vcard::TestKnobs::FaultPlan::Kind::kTearAfter, 2, 0};
    VpcdLink link(card, "127.0.0.1", vpcd_.port());
    StartServing(link);
    ASSERT_TRUE(vpcd_.SendMessage({VpcdLink::kPowerOn}));
    ASSERT_TRUE(vpcd_.SendMessage({0x00, 0xCA, 0x01, 0x86, 0x00}));
    EXPECT_EQ(vpcd_.ReceiveMessage().size(), 17u + 2u);
    ASSERT_TRUE(vpcd_.SendMessage({0x00, 0xCA, 0x01, 0x86, 0x00}));
    EXPECT_TRUE(vpcd_.SeesClose());
    EXPECT_EQ(Served(), VpcdLink::Outcome::kCardLeft);
    EXPECT_FALSE(link.connected());
    EXPECT_TRUE(card->LeftReader());
}

// An interruption that comes while a message is on its way never tears it:
// either the link stops before the message (which then waits in the socket)
// or it finishes it first.
TEST_F(VpcdLinkTest, InterruptionNeverTearsAMessage) {
    auto card = std::make_shared<FakeCard>(0x42);
    VpcdLink link(card, "127.0.0.1", vpcd_.port());
    StartServing(link);
    ASSERT_TRUE(vpcd_.SendRaw({0x00, 0x05, 0x00}));
    interrupt_.Fire();
    ASSERT_TRUE(vpcd_.SendRaw({0xCA, 0x01, 0x86, 0x00}));
    if (serving_.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        EXPECT_EQ(serving_.get(), VpcdLink::Outcome::kInterrupted);
        interrupt_.Clear();
        serving_ = std::async(std::launch::async, [&] { return link.Serve(interrupt_.fd()); });
        EXPECT_EQ(vpcd_.ReceiveMessage(), (Bytes{0x42, 0x90, 0x00}));
        interrupt_.Fire();
    } else {
        EXPECT_EQ(vpcd_.ReceiveMessage(), (Bytes{0x42, 0x90, 0x00}));
    }
    EXPECT_EQ(Served(), VpcdLink::Outcome::kInterrupted);
    EXPECT_EQ(card->apdus(), (std::vector<Bytes>{{0x00, 0xCA, 0x01, 0x86, 0x00}}));
}

TEST(VpcdLinkConnect, RetriesUntilTheReaderListens) {
    // A port that was free a moment ago: nobody listens on it yet.
    uint16_t port = 0;
    {
        FakeVpcd probe;
        ASSERT_TRUE(probe.ok());
        port = probe.port();
    }
    Interrupt interrupt;
    VpcdLink link(std::make_shared<FakeCard>(), "127.0.0.1", port);
    auto connecting = std::async(std::launch::async, [&] { return link.Connect(interrupt.fd(), kRetryMs); });
    EXPECT_EQ(connecting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    FakeVpcd vpcd(port);
    ASSERT_TRUE(vpcd.ok());
    ASSERT_EQ(connecting.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(connecting.get(), VpcdLink::Outcome::kConnected);
    EXPECT_TRUE(vpcd.Accept());
}

TEST(VpcdLinkConnect, StopsWhenInterruptedOrMisconfigured) {
    uint16_t port = 0;
    {
        FakeVpcd probe;
        port = probe.port();
    }
    Interrupt interrupt;
    VpcdLink link(std::make_shared<FakeCard>(), "127.0.0.1", port);
    auto connecting = std::async(std::launch::async, [&] { return link.Connect(interrupt.fd(), kRetryMs); });
    interrupt.Fire();
    ASSERT_EQ(connecting.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready);
    EXPECT_EQ(connecting.get(), VpcdLink::Outcome::kInterrupted);
    EXPECT_FALSE(link.connected());

    VpcdLink bad(std::make_shared<FakeCard>(), "not an address", port);
    EXPECT_EQ(bad.Connect(-1, kRetryMs), VpcdLink::Outcome::kFailed);
    EXPECT_EQ(bad.Serve(-1), VpcdLink::Outcome::kFailed);
}

}  // namespace

#include "vcard/transport/vpcd_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace vcard {

namespace {

constexpr size_t kLengthBytes = 2;
// Status word sent when the card's answer cannot be passed on: none at all,
// or one too long for a message.
const std::vector<uint8_t> kNoPreciseDiagnosis = {0x6F, 0x00};

// Waits until `fd` is ready for `events` or `interrupt_fd` is readable.
// Answers 1 ready, 0 interrupted, -1 error. `timeout_ms` < 0 waits forever;
// a time-out answers 1 as well (the caller simply tries again).
int WaitFor(int fd, short events, int interrupt_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {interrupt_fd, POLLIN, 0}};
    const nfds_t count = interrupt_fd >= 0 ? 2 : 1;
    for (;;) {
        const int n = poll(fds, count, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) return 0;
        return 1;
    }
}

// Without quick acknowledgement the kernel delays the ACK of each small
// message, and vpcd, which writes length and payload separately, waits for
// it: about 50 ms per APDU. The option does not stick, so it is set again
// after every receive.
void QuickAck(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

}  // namespace

VpcdLink::VpcdLink(std::shared_ptr<CardEndpoint> card, std::string host, uint16_t port)
    : card_(std::move(card)), host_(std::move(host)), port_(port) {}

VpcdLink::~VpcdLink() { Disconnect(); }

void VpcdLink::Disconnect() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

VpcdLink::Outcome VpcdLink::Connect(int interrupt_fd, int retry_ms) {
    Disconnect();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "vpcd link: bad address %s\n", host_.c_str());
        return Outcome::kFailed;
    }
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return Outcome::kFailed;
        int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        if (rc != 0 && errno == EINPROGRESS) {
            const int ready = WaitFor(fd, POLLOUT, interrupt_fd, -1);
            if (ready <= 0) {
                close(fd);
                return ready == 0 ? Outcome::kInterrupted : Outcome::kFailed;
            }
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) {
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            fd_ = fd;
            return Outcome::kConnected;
        }
        const int err = errno;
        close(fd);
        if (err != ECONNREFUSED && err != ETIMEDOUT && err != ECONNRESET && err != ENETUNREACH) {
            std::fprintf(stderr, "vpcd link: connect to %s:%u: %s\n", host_.c_str(), port_,
                         std::strerror(err));
            return Outcome::kFailed;
        }
        // Nobody listens yet: wait for the interval or an interruption.
        if (interrupt_fd >= 0) {
            pollfd pfd = {interrupt_fd, POLLIN, 0};
            if (poll(&pfd, 1, retry_ms) > 0 && (pfd.revents & POLLIN)) return Outcome::kInterrupted;
        } else {
            poll(nullptr, 0, retry_ms);
        }
    }
}

VpcdLink::Read VpcdLink::ReadExact(uint8_t* out, size_t len, int interrupt_fd) {
    size_t done = 0;
    while (done < len) {
        const int ready = WaitFor(fd_, POLLIN, interrupt_fd, -1);
        if (ready < 0) return Read::kFailed;
        // An interruption is taken only between messages, never inside one.
        if (ready == 0 && done == 0) return Read::kInterrupted;
        const ssize_t n = recv(fd_, out + done, len - done, 0);
        if (n == 0) return Read::kClosed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == ECONNRESET) return Read::kClosed;
            return Read::kFailed;
        }
        QuickAck(fd_);
        done += static_cast<size_t>(n);
    }
    return Read::kDone;
}

bool VpcdLink::WriteAll(const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = send(fd_, data + done, len - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (WaitFor(fd_, POLLOUT, -1, -1) < 0) return false;
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> VpcdLink::Answer(const std::vector<uint8_t>& payload) {
    if (payload.size() == 1) {
        switch (payload[0]) {
            case kPowerOff:
                card_->PowerOff();
                return {};
            case kPowerOn:
                card_->PowerOn();
                return {};
            case kReset:
                card_->Reset();
                return {};
            case kGetAtr: {
                std::vector<uint8_t> atr = card_->Atr();
                if (atr.size() > kMaxPayload) atr.resize(kMaxPayload);
                return atr;
            }
            default:
                std::fprintf(stderr, "vpcd link: unknown control 0x%02X ignored\n", payload[0]);
                return {};
        }
    }
    std::vector<uint8_t> answer = card_->Transmit(payload);
    if (answer.empty() && (card_->LeftReader() || !card_->Powered())) return {};
    if (answer.empty() || answer.size() > kMaxPayload) {
        std::fprintf(stderr, "vpcd link: card answer of %zu bytes replaced by 6F00\n", answer.size());
        return kNoPreciseDiagnosis;
    }
    return answer;
}

VpcdLink::Outcome VpcdLink::Serve(int interrupt_fd) {
    if (fd_ < 0) return Outcome::kFailed;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> reply;
    for (;;) {
        uint8_t header[kLengthBytes];
        Read r = ReadExact(header, sizeof(header), interrupt_fd);
        if (r == Read::kInterrupted) return Outcome::kInterrupted;
        if (r == Read::kClosed) {
            Disconnect();
            return Outcome::kClosed;
        }
        if (r != Read::kDone) {
            Disconnect();
            return Outcome::kFailed;
        }
        const size_t len = (static_cast<size_t>(header[0]) << 8) | header[1];
        payload.resize(len);
        if (len != 0) {
            // The payload follows its length; finish the message whatever comes.
            r = ReadExact(payload.data(), len, -1);
            if (r != Read::kDone) {
                Disconnect();
                return r == Read::kClosed ? Outcome::kClosed : Outcome::kFailed;
            }
        }
        const bool unpowered = payload.size() != 1 && !card_->Powered();
        const std::vector<uint8_t> answer = Answer(payload);
        if (unpowered) {
            // Nothing comes back from a card without power: the exchange
            // fails in the reader, which keeps the card present.
            Disconnect();
            return Outcome::kMute;
        }
        if (card_->LeftReader()) {
            // Gone before answering: the reader sees the card removed.
            Disconnect();
            return Outcome::kCardLeft;
        }
        if (answer.empty()) continue;
        // Length and payload in one write, so that they travel in one segment.
        reply.resize(kLengthBytes + answer.size());
        reply[0] = static_cast<uint8_t>(answer.size() >> 8);
        reply[1] = static_cast<uint8_t>(answer.size());
        std::memcpy(reply.data() + kLengthBytes, answer.data(), answer.size());
        if (!WriteAll(reply.data(), reply.size())) {
            Disconnect();
            return Outcome::kClosed;
        }
    }
}

}  // namespace vcard

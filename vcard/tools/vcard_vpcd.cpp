// vcard-vpcd: puts a virtual card into a vpcd reader of pcscd.
//
//   vcard-vpcd [--host ADDR] [--port N] [--profile aes|des3|plain]
//              [--state FILE] [--remove-after SECONDS] [--fault PLAN]
//
// The card connects to vpcd (retrying until pcscd listens) and answers it
// until SIGTERM or SIGINT; a card state file is loaded at start when it
// exists and saved on the way out. SIGUSR1 takes the card out of the reader
// and puts it back in, in turn; --remove-after takes it out once after the
// given time. SIGUSR2 takes the card's power and leaves it in the reader,
// as a pull and reinsertion too quick for pcscd to see does: pcscd still
// shows it powered, and each command it sends then fails in the reader (the
// card drops the link, which vpcd takes up again at once) until pcscd powers
// the card up or resets it. When pcscd goes away the card waits for it to
// come back.
//
// --fault arms the card's fault plan, counting commands from the start:
// "tear:N" (command N runs, then the card leaves the reader until SIGUSR1
// puts it back), "reset:N" (command N runs, then the card resets) or
// "sw:N:XXXX" (command N is answered with status word XXXX, hex, unrun).
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vcard/card.h"
#include "vcard/card_settings.h"
#include "vcard/transport/vpcd_link.h"

namespace {

constexpr int kRetryMs = 100;
constexpr int kExitUsage = 2;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = vcard::VpcdLink::kDefaultPort;
    std::string profile = "aes";
    std::string state;
    unsigned remove_after = 0;
    vcard::TestKnobs::FaultPlan fault;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: vcard-vpcd [--host ADDR] [--port N] [--profile aes|des3|plain]\n"
                 "                  [--state FILE] [--remove-after SECONDS] [--fault PLAN]\n");
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// "tear:N", "reset:N" or "sw:N:XXXX".
bool ParseFault(const std::string& text, vcard::TestKnobs::FaultPlan* plan) {
    using Kind = vcard::TestKnobs::FaultPlan::Kind;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    std::string sw;
    if (kind == "sw") {
        const size_t second = rest.find(':');
        if (second == std::string::npos) return false;
        sw = rest.substr(second + 1);
        rest.resize(second);
        plan->kind = Kind::kStatusAt;
    } else if (kind == "tear") {
        plan->kind = Kind::kTearAfter;
    } else if (kind == "reset") {
        plan->kind = Kind::kResetAfter;
    } else {
        return false;
    }
    unsigned long n = 0;
    if (!ParseNumber(rest.c_str(), 0xFFFFFFFFul, &n) || n == 0) return false;
    plan->command = static_cast<uint32_t>(n);
    if (plan->kind == Kind::kStatusAt) {
        char* end = nullptr;
        const unsigned long word = std::strtoul(sw.c_str(), &end, 16);
        if (sw.size() != 4 || *end != '\0' || word > 0xFFFF) return false;
        plan->statusWord = static_cast<uint16_t>(word);
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options* opts) {
    static const option kLong[] = {
        {"host", required_argument, nullptr, 'h'},
        {"port", required_argument, nullptr, 'p'},
        {"profile", required_argument, nullptr, 'c'},
        {"state", required_argument, nullptr, 's'},
        {"remove-after", required_argument, nullptr, 'r'},
        {"fault", required_argument, nullptr, 'f'},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        const int c = getopt_long(argc, argv, "", kLong, nullptr);
        if (c == -1) break;
        unsigned long value = 0;
        switch (c) {
            case 'h':
                opts->host = optarg;
                break;
            case 'p':
                if (!ParseNumber(optarg, 0xFFFF, &value) || value == 0) return false;
                opts->port = static_cast<uint16_t>(value);
                break;
            case 'c':
                opts->profile = optarg;
                if (!vcard::CardSettings::IsProfileName(opts->profile)) return false;
                break;
            case 's':
                opts->state = optarg;
                break;
            case 'r':
                if (!ParseNumber(optarg, 86400, &value) || value == 0) return false;
                opts->remove_after = static_cast<unsigned>(value);
                break;
            case 'f':
                if (!ParseFault(optarg, &opts->fault)) return false;
                break;
            default:
                return false;
        }
    }
    return optind == argc;
}

// A blank card of the profile, or the saved card when the state file exists.
// A state file that exists but cannot be loaded is an error: starting blank
// would overwrite it on the way out.
std::shared_ptr<vcard::Card> MakeCard(const Options& opts) {
    auto card = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile(opts.profile));
    if (opts.state.empty() || access(opts.state.c_str(), F_OK) != 0) return card;
    if (!card->LoadState(opts.state)) {
        std::fprintf(stderr, "vcard-vpcd: cannot load the card state %s\n", opts.state.c_str());
        return nullptr;
    }
    return card;
}

bool SaveCard(const Options& opts, const vcard::Card& card) {
    if (opts.state.empty()) return true;
    if (card.SaveState(opts.state)) return true;
    std::fprintf(stderr, "vcard-vpcd: cannot save the card state to %s\n", opts.state.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    if (!ParseOptions(argc, argv, &opts)) {
        Usage();
        return kExitUsage;
    }

    // Signals arrive through a descriptor that the link polls beside its
    // socket, so that each is handled between two messages.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&signals, sig);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::perror("vcard-vpcd: sigprocmask");
        return 1;
    }
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::perror("vcard-vpcd: signalfd");
        return 1;
    }

    std::shared_ptr<vcard::Card> card = MakeCard(opts);
    if (!card) return 1;
    card->Knobs().fault = opts.fault;
    vcard::VpcdLink link(card, opts.host, opts.port);
    if (opts.remove_after != 0) alarm(opts.remove_after);

    bool inserted = true;
    bool running = true;
    int status = 0;
    while (running) {
        vcard::VpcdLink::Outcome outcome = vcard::VpcdLink::Outcome::kInterrupted;
        if (inserted) {
            if (!link.connected()) {
                outcome = link.Connect(signal_fd, kRetryMs);
                if (outcome == vcard::VpcdLink::Outcome::kConnected) {
                    std::fprintf(stderr, "vcard-vpcd: card in the reader at %s:%u\n",
                                 opts.host.c_str(), opts.port);
                }
            }
            if (link.connected()) outcome = link.Serve(signal_fd);
            if (outcome == vcard::VpcdLink::Outcome::kFailed) {
                status = 1;
                break;
            }
            if (outcome == vcard::VpcdLink::Outcome::kCardLeft) {
                // Out until SIGUSR1 puts it back, as after a pull.
                card->PowerOff();
                inserted = false;
                std::fprintf(stderr, "vcard-vpcd: card torn out of the reader\n");
                continue;
            }
            if (outcome == vcard::VpcdLink::Outcome::kMute) {
                // Still in the reader, without power: back on the link at once.
                std::fprintf(stderr, "vcard-vpcd: a command reached the card without power\n");
                continue;
            }
            if (outcome == vcard::VpcdLink::Outcome::kClosed) {
                std::fprintf(stderr, "vcard-vpcd: the reader went away; waiting for it\n");
                card->PowerOff();
                continue;
            }
        }
        // Interrupted, or idle outside the reader: take the next signal.
        signalfd_siginfo info;
        const ssize_t n = read(signal_fd, &info, sizeof(info));
        if (n != static_cast<ssize_t>(sizeof(info))) {
            if (n < 0 && errno == EINTR) continue;
            status = 1;
            break;
        }
        switch (info.ssi_signo) {
            case SIGUSR1:
                if (inserted) {
                    link.Disconnect();
                    card->PowerOff();
                    std::fprintf(stderr, "vcard-vpcd: card removed\n");
                }
                inserted = !inserted;
                break;
            case SIGUSR2:
                if (inserted) {
                    card->PowerOff();
                    std::fprintf(stderr, "vcard-vpcd: card without power, still in the reader\n");
                }
                break;
            case SIGALRM:
                if (inserted) {
                    link.Disconnect();
                    card->PowerOff();
                    inserted = false;
                    std::fprintf(stderr, "vcard-vpcd: card removed\n");
                }
                break;
            default:
                running = false;
                break;
        }
    }

    link.Disconnect();
    if (!SaveCard(opts, *card)) status = 1;
    close(signal_fd);
    return status;
}

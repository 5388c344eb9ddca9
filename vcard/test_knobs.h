// Hooks for tests, never visible to a host: injected faults and the log of
// the commands the card received.
#pragma once

#include <cstdint>

namespace vcard {

struct TestKnobs {
    // Answer 6985 to the next N INITIALIZE UPDATE commands; the card then
    // works without secure messaging until a handshake succeeds again.
    uint32_t refuseInitializeUpdate = 0;
    // Answer 6988 to the next N commands other than the handshake, without
    // running them; the secure-messaging session is dropped.
    uint32_t smErrorOnNext = 0;
    // Forget every verified PIN before the next command.
    bool dropSecurityState = false;
    // Reset the card when the next command arrives; that command is not
    // run and Transmit answers nothing (an empty vector).
    bool resetOnNextCommand = false;
    // A fault at one command of those still to come (see FaultPlan).
    struct FaultPlan {
        enum class Kind : uint8_t {
            kNone,
            // Command N runs whole, then the card leaves its reader before
            // answering (a pull); it stays out until powered on again.
            kTearAfter,
            // Command N runs whole, then the card resets before answering.
            kResetAfter,
            // Command N is not run; it is answered with statusWord.
            kStatusAt,
        };
        Kind kind = Kind::kNone;
        // N: 1 is the next command. Counts down as commands arrive; the plan
        // clears itself once it has fired.
        uint32_t command = 0;
        uint16_t statusWord = 0;
    };
    FaultPlan fault;
};

// One received command. Only the header, lengths and status are kept, never
// command or answer data (which may carry PIN and key values).
struct ApduLogEntry {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint32_t dataLen = 0;         // command data after unwrapping
    uint32_t le = 0;              // 0 when absent
    bool secureMessaging = false; // arrived with DO 8E
    uint16_t sw = 0;              // 0 when the card did not answer
};

}  // namespace vcard

// Which handler answers which command: one row per (class family, INS).
#pragma once

#include <cstdint>

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

using CommandHandler = Response (*)(CardContext& ctx, const Command& cmd);

// Class families: the interindustry class (00, protected 0C) and the
// proprietary class (80, 84, protected 8C).
enum class ClassFamily : uint8_t { kInterindustry, kProprietary };

struct CommandSpec {
    ClassFamily family;
    uint8_t ins;
    CommandHandler handler;
    // Accepted without secure messaging while a session is open (the
    // handshake and the reading of the secure-messaging configuration).
    bool plainInSession;
    // Refused when it arrives with secure-messaging data objects.
    bool neverProtected;
    const char* name;
};

// NULL when no row matches; *insKnown tells whether the INS exists in the
// other family.
const CommandSpec* FindCommand(ClassFamily family, uint8_t ins, bool* insKnown);

}  // namespace vcard

/*
 * Takes each command through a fixed path: Transmit deals with power, test knobs and the log,
 * Process parses the bytes, checks the class byte and finds the handler, and ProcessProtected puts
 * secure messaging around the same kind of handler call. They all work on one CardContext. Power
 * events, resets and a loaded state each drop its volatile part and raise resetCount_, so a new
 * path that resets the card has to do both.
 */
#include "vcard/card.h"

#include "vcard/apdu.h"
#include "vcard/card_context.h"
#include "vcard/command_table.h"
#include "vcard/state_file.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

// Answer-to-reset: T=1, 15 historical bytes, check byte 24 (the XOR of
// T0 to TCK is 0).
const std::vector<uint8_t> kAtr = {0x3B, 0x9F, 0x95, 0x81, 0x31, 0xFE, 0x9F, 0x00, 0x6B, 0x5A, 0x52, 0x05,
                                   0x00, 0x00, 0x00, 0x71, 0xDF, 0x00, 0x00, 0x37, 0x00, 0x00, 0x24};

// Leaves out 0x80 (the family) and 0x0C (secure messaging), which Process examines on their own.
constexpr uint8_t kClaChannelAndChaining = 0x73;  // logical channels, chaining, reserved bits
constexpr uint8_t kClaSmOnlyBit = 0x08;
constexpr uint8_t kGetDataIns = 0xCA;
constexpr uint8_t kGetDataSimple = 0x01;
constexpr uint8_t kSmConfigTag = 0x86;
constexpr size_t kBytesPerKb = 1024;

// Commands that may come plain while a session is open: the handshake, GET
// RESPONSE, and the reading of the secure-messaging configuration.
bool PlainAllowedInSession(const CommandSpec& spec, const Command& cmd) {
    if (spec.plainInSession) return true;
    return cmd.ins == kGetDataIns && cmd.p1 == kGetDataSimple && cmd.p2 == kSmConfigTag &&
           spec.family == ClassFamily::kInterindustry;
}

}  // namespace

Card::Card(const CardSettings& settings) : ctx_(std::make_unique<CardContext>(settings)) {}

// Defined here because the header only declares CardContext, and unique_ptr needs the full type to
// delete it.
Card::~Card() = default;

std::vector<uint8_t> Card::Atr() const { return kAtr; }

void Card::PowerOn() {
    powered_ = true;
    leftReader_ = false;
    ctx_->ResetVolatile();
    ++resetCount_;
}

void Card::PowerOff() {
    powered_ = false;
    leftReader_ = false;
    ctx_->ResetVolatile();
    ++resetCount_;
}

void Card::Reset() {
    powered_ = true;
    ctx_->ResetVolatile();
    ++resetCount_;
}

const CardSettings& Card::Settings() const { return ctx_->settings; }

TestKnobs& Card::Knobs() { return ctx_->knobs; }

namespace {

// Depth first, each file before what lies below it; DFs are searched but not listed.
void CollectFileIds(const FileNode& node, std::vector<uint16_t>* out) {
    for (const auto& child : node.children) {
        if (!child->IsDf()) out->push_back(child->fid);
        CollectFileIds(*child, out);
    }
}

}  // namespace

std::vector<uint16_t> Card::FileIds() const {
    std::vector<uint16_t> out;
    // A blank card has no MF and gives an empty list.
    if (const FileNode* mf = ctx_->fs.Mf()) CollectFileIds(*mf, &out);
    return out;
}

size_t Card::FreeBytes() const { return ctx_->fs.Free(); }

void Card::Log(const ApduLogEntry& e) {
    if (log_.size() >= kMaxLogEntries) log_.pop_front();
    log_.push_back(e);
}

// Asking has a side effect: each call with the plan's own kind counts one command down. A plan
// with command = 3 fires on the third such call and then clears its kind, so it fires once. Other
// kinds leave the count alone, which lets Transmit ask for several kinds per command.
bool Card::FaultDue(TestKnobs::FaultPlan::Kind kind) {
    TestKnobs::FaultPlan& plan = ctx_->knobs.fault;
    if (plan.kind != kind || plan.command == 0) return false;
    if (--plan.command != 0) return false;
    plan.kind = TestKnobs::FaultPlan::Kind::kNone;
    return true;
}

std::vector<uint8_t> Card::Transmit(const std::vector<uint8_t>& apdu) {
    ++commandCount_;
    ApduLogEntry entry;
    // A shorter input is logged with its header fields at their defaults.
    if (apdu.size() >= 4) {
        entry.cla = apdu[0];
        entry.ins = apdu[1];
        entry.p1 = apdu[2];
        entry.p2 = apdu[3];
    }
    TestKnobs& knobs = ctx_->knobs;
    // Comes before the knobs, so commands sent to an unpowered card use up none of them.
    if (!powered_) {
        Log(entry);
        return {};
    }
    // The reset swallows this command: it is logged but never processed.
    if (knobs.resetOnNextCommand) {
        knobs.resetOnNextCommand = false;
        ctx_->ResetVolatile();
        ++resetCount_;
        Log(entry);
        return {};
    }
    // Only the security state goes; the selection and the secure channel stay, and the command
    // then runs without the rights it had.
    if (knobs.dropSecurityState) {
        knobs.dropSecurityState = false;
        ctx_->security.Clear();
    }
    using FaultKind = TestKnobs::FaultPlan::Kind;
    if (FaultDue(FaultKind::kStatusAt)) {
        entry.sw = knobs.fault.statusWord;
        Log(entry);
        return SerializeResponse(Response::Status(entry.sw));
    }
    // Both are asked before processing, so the countdown moves on whatever the command's result.
    const bool tear = FaultDue(FaultKind::kTearAfter);
    const bool reset = FaultDue(FaultKind::kResetAfter);
    Response r = Process(apdu, &entry);
    if (r.sw != sw::kOk) r.data.clear();  // warnings and errors carry no data
    entry.sw = r.sw;
    // Logged before a tear or reset takes effect, so the log shows the status the reader never
    // gets.
    Log(entry);
    if (tear || reset) {
        // The command has been applied; its answer never leaves the card.
        ctx_->ResetVolatile();
        ++resetCount_;
        // A tear leaves the card unpowered until it is powered on or reset; a plain reset leaves
        // it running.
        if (tear) {
            powered_ = false;
            leftReader_ = true;
        }
        return {};
    }
    return SerializeResponse(r);
}

Response Card::Process(const std::vector<uint8_t>& apdu, ApduLogEntry* entry) {
    const size_t maxLen = static_cast<size_t>(ctx_->settings.maxApduKb) * kBytesPerKb;
    // A setting of 0 means no limit; with 4, an APDU of 4096 bytes passes and one of 4097 does
    // not.
    if (maxLen != 0 && apdu.size() > maxLen) return Response::Status(sw::kWrongLength);
    Command cmd;
    if (uint16_t s = ParseCommand(apdu.data(), apdu.size(), &cmd); s != sw::kOk) return Response::Status(s);
    entry->dataLen = static_cast<uint32_t>(cmd.data.size());
    entry->le = cmd.hasLe ? cmd.le : 0;

    if ((cmd.cla & kClaChannelAndChaining) != 0) return Response::Status(sw::kClaNotSupported);
    // Protection needs both bits: 0C is protected, 08 alone is refused on the next line, and 04
    // alone goes on as a plain command.
    const bool protectedCmd = (cmd.cla & kClaSmMask) == kClaSmMask;
    if (!protectedCmd && (cmd.cla & kClaSmOnlyBit) != 0) return Response::Status(sw::kClaNotSupported);
    const ClassFamily family =
        (cmd.cla & kClaProprietary) != 0 ? ClassFamily::kProprietary : ClassFamily::kInterindustry;
    bool insKnown;
    const CommandSpec* spec = FindCommand(family, cmd.ins, &insKnown);
    // insKnown chooses the answer when there is no entry: wrong class for a known instruction,
    // otherwise unknown instruction.
    if (spec == nullptr) return Response::Status(insKnown ? sw::kClaNotSupported : sw::kInsNotSupported);

    TestKnobs& knobs = ctx_->knobs;
    // Commands that are never protected pass by without using up the count, so the error waits for
    // one that can be.
    if (knobs.smErrorOnNext > 0 && !spec->neverProtected) {
        --knobs.smErrorOnNext;
        ctx_->sm.Close();
        return Response::Status(sw::kSmObjectsIncorrect);
    }
    if (protectedCmd) {
        if (spec->neverProtected) {
            ctx_->sm.Close();
            return Response::Status(sw::kSmObjectsIncorrect);
        }
        return ProcessProtected(*spec, cmd, entry);
    }
    // Refuses the plain command but, unlike the secure-messaging errors above, leaves the session
    // open.
    if (ctx_->sm.IsOpen() && !PlainAllowedInSession(*spec, cmd)) return Response::Status(sw::kSmObjectsMissing);
    return spec->handler(*ctx_, cmd);
}

// Rebuilds the plain command from the secure-messaging objects, runs the handler on it and wraps
// the answer if the command asked for data. A frame that fails to parse or unwrap closes the
// channel, so a new handshake is needed before protected commands work again.
Response Card::ProcessProtected(const CommandSpec& spec, const Command& cmd, ApduLogEntry* entry) {
    entry->secureMessaging = true;
    SmObjects objs;
    if (!ParseSmObjects(cmd.data, &objs)) {
        ctx_->sm.Close();
        return Response::Status(sw::kSmObjectsIncorrect);
    }
    Command inner;
    bool wrapAnswer = false;
    if (ctx_->sm.IsOpen()) {
        if (ctx_->sm.Unwrap(cmd, objs, &inner) != sw::kOk) {
            ctx_->sm.Close();
            return Response::Status(sw::kSmObjectsIncorrect);
        }
        wrapAnswer = objs.hasLe;
    } else if (ctx_->SmAvailable()) {
        return Response::Status(sw::kSmObjectsIncorrect);  // no session
    } else {
        // A card without secure messaging takes protected commands as a
        // frame only: the MAC is not checked, Le comes from DO 97, the answer
        // is plain. Encrypted data cannot be read without a session.
        if (objs.hasData) return Response::Status(sw::kSmObjectsIncorrect);
        inner.cla = cmd.cla;
        inner.ins = cmd.ins;
        inner.p1 = cmd.p1;
        inner.p2 = cmd.p2;
        inner.hasLe = objs.hasLe;
        inner.le = objs.le;
    }
    // Replaces the lengths Process logged, which were those of the protected frame.
    entry->dataLen = static_cast<uint32_t>(inner.data.size());
    entry->le = inner.hasLe ? inner.le : 0;
    Response r = spec.handler(*ctx_, inner);
    // An error status goes back unwrapped, and nothing here closes the channel for it.
    if (r.sw != sw::kOk) {
        r.data.clear();
        return r;
    }
    if (!wrapAnswer) {
        // Under a session, answer data travel only inside DO 87.
        if (ctx_->sm.IsOpen()) r.data.clear();
        return r;
    }
    // The handler may have closed the channel itself, so it is checked again. By now the command
    // has taken effect, even though the answer reports an error.
    if (!ctx_->sm.IsOpen() || !ctx_->sm.Wrap(&r)) {
        ctx_->sm.Close();
        return Response::Status(sw::kSmObjectsIncorrect);
    }
    return r;
}

bool Card::SaveState(const std::string& path) const {
    return WriteStateFile(path, ctx_->fs, ctx_->cardIdRecord);
}

bool Card::LoadState(const std::string& path) {
    std::unique_ptr<FileNode> mf;
    std::vector<uint8_t> cardId;
    // Reading into locals first is what leaves the card unchanged when the file is bad.
    if (!ReadStateFile(path, ctx_->fs.Capacity(), &mf, &cardId)) return false;
    ctx_->fs.SetMf(std::move(mf));
    ctx_->cardIdRecord = std::move(cardId);
    // Has to follow SetMf: the selection still points into the old tree, and ResetVolatile takes
    // the new current DF from fs.
    ctx_->ResetVolatile();
    // Not part of ResetVolatile, so it outlasts ordinary resets and is cleared separately here.
    ctx_->smSuspended = false;
    ++resetCount_;
    return true;
}

}  // namespace vcard

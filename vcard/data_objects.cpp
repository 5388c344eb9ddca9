/*
 * Answers GET DATA and PUT DATA for the card's data objects. Reads go through BuildDataObject,
 * which assembles most objects afresh from the settings, the file system and the serial number;
 * the card identity is the exception, stored and returned as one record. Writes are possible for
 * two objects only, the marker next to the serial number and the card identity, and both are
 * checked against access conditions held in the file system. The marker has no copy of its own: it
 * lives inside the card-info file, so reading and writing it both depend on that file.
 */
#include "vcard/data_objects.h"

#include <algorithm>
#include <cstring>

#include "vcard/ber.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kP1Simple = 0x01;
constexpr uint8_t kP1Constructed = 0x7F;
constexpr uint8_t kTagSerial = 0x81;
constexpr uint8_t kTagMemory = 0x82;
constexpr uint8_t kTagCardInfo = 0x83;
constexpr uint8_t kTagApduSize = 0x84;
constexpr uint8_t kTagAlgorithms = 0x85;
constexpr uint8_t kTagSmConfig = 0x86;
constexpr uint8_t kTagCardId = 0x68;  // with P1 7F
// A write must carry the marker and the full serial number, because the serial is compared before
// anything is stored.
constexpr size_t kDo81MinWrite = kMarkerLen + kSerialLen;
constexpr size_t kDo81MaxWrite = 32;
constexpr uint8_t kDerSequence = 0x30;
constexpr size_t kCardIdMax = 255;

// Data object 83: layout version, chip and system ids, a name, the version
// (byte 12, high nibble major, low nibble minor), a production date, and the
// four bytes the format replaces with its marker (18 to 21).
constexpr uint8_t kCardInfo[] = {
    0x01,                          // 0: layout
    0x56, 0x43,                    // 1-2: chip id
    0x00, 0x01,                    // 3-4: system id
    0x00, 0x01,                    // 5-6: mask version
    'V',  'C',  'A',  'R',  'D',   // 7-11: name
    0x21, 0x00,                    // 12-13: version 2.1
    0x20, 0x26, 0x12, 0x17,        // 14-17: production date, BCD
    0x00, 0x00, 0x00, 0x00,        // 18-21: marker slot
    0x00, 0x00,                    // 22-23: reserved
};

// Data object 86: TLV-shaped; byte 2 = mode (01 AES, 02 triple-DES),
// byte 14 = 84, byte 16 = secure messaging on (01) or off (00).
constexpr uint8_t kSmModeAes = 0x01;
constexpr uint8_t kSmModeDes = 0x02;

void PutBe16(std::vector<uint8_t>& out, uint32_t v) {
    // The casts keep just the low 16 bits of v, high byte first; PutBe32 relies on this when it
    // passes the two halves.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    PutBe16(out, v >> 16);
    PutBe16(out, v & 0xFFFF);
}

FileNode* CardInfoFile(const CardContext& ctx) {
    FileNode* mf = ctx.fs.Mf();
    FileNode* f = mf != nullptr ? mf->Child(kCardInfoFid) : nullptr;
    // The size test is what allows callers to copy kMarkerLen bytes at the marker offset without
    // checking again. A file that is missing, of another type or too short is treated alike, as
    // null.
    if (f == nullptr || f->type != FileType::kTransparent ||
        f->content.size() < kMarkerOffsetInCardInfo + kMarkerLen) {
        return nullptr;
    }
    return f;
}

Response PutSerialObject(CardContext& ctx, const Command& cmd) {
    // The length is checked first so that the comparison below cannot read past the data. Bytes
    // after the marker and serial, up to 32 in total, are accepted and ignored.
    if (cmd.data.size() < kDo81MinWrite || cmd.data.size() > kDo81MaxWrite) {
        return Response::Status(sw::kWrongLength);
    }
    // The serial number cannot change; only the marker is written.
    if (memcmp(cmd.data.data() + kMarkerLen, ctx.serial.data(), kSerialLen) != 0) {
        return Response::Status(sw::kWrongData);
    }
    FileNode* f = CardInfoFile(ctx);
    if (f == nullptr) return Response::Status(sw::kFileNotFound);
    if (!ctx.security.Allows(f->access[kAcEfUpdate])) return Response::Status(sw::kSecurityNotSatisfied);
    // Overwrites the marker in place, so the file keeps its size and its other bytes.
    std::copy(cmd.data.begin(), cmd.data.begin() + kMarkerLen, f->content.begin() + kMarkerOffsetInCardInfo);
    return Response::Status(sw::kOk);
}

// DER: 30, a length, exactly the rest of the data.
bool IsDerSequence(const SecureBytes& d) {
    if (d.size() < 2 || d[0] != kDerSequence) return false;
    size_t len;
    size_t used;
    if (!ReadBerLength(d.data() + 1, d.size() - 1, &len, &used)) return false;
    // DER allows only the shortest form of a length, so the length is encoded again and the sizes
    // compared. 30 03 with three more bytes passes (1 + 1 + 3 = 5), while 30 81 05 with five more
    // is refused, as 5 fits in one length byte.
    std::vector<uint8_t> shortest;
    AppendBerLength(shortest, len);
    return shortest.size() == used && d.size() == 1 + used + len;
}

Response PutCardId(CardContext& ctx, const Command& cmd) {
    FileNode* mf = ctx.fs.Mf();
    if (mf == nullptr) return Response::Status(sw::kFileNotFound);
    // Whoever may erase the card may rewrite its identity.
    if (!ctx.security.Allows(mf->access[kAcDelete])) return Response::Status(sw::kSecurityNotSatisfied);
    // Tested after the access condition, so a caller without the right gets the security status
    // whatever the data looks like. Accepted data replaces the whole earlier record.
    if (cmd.data.size() > kCardIdMax || !IsDerSequence(cmd.data)) return Response::Status(sw::kWrongData);
    ctx.cardIdRecord.assign(cmd.data.begin(), cmd.data.end());
    return Response::Status(sw::kOk);
}

}  // namespace

bool BuildDataObject(const CardContext& ctx, uint8_t tag, std::vector<uint8_t>* out) {
    // Clearing first means an unknown tag leaves the caller with an empty vector along with the
    // false result.
    out->clear();
    switch (tag) {
    case kTagSerial: {
        // The marker reads as zeros when the card-info file cannot be used, so this object keeps
        // its layout and the serial number its position.
        out->assign(kMarkerLen, 0);
        if (const FileNode* f = CardInfoFile(ctx)) {
            std::copy(f->content.begin() + kMarkerOffsetInCardInfo,
                      f->content.begin() + kMarkerOffsetInCardInfo + kMarkerLen, out->begin());
        }
        out->insert(out->end(), ctx.serial.begin(), ctx.serial.end());
        return true;
    }
    case kTagMemory: {
        const size_t freeBytes = ctx.fs.Free();
        const size_t kb = 1024;
        const size_t byteMax = 255;
        // Five bytes: free space in three, then total and free size in whole KB, each capped at
        // 255. With 100000 bytes free of 131072 the result is 01 86 A0 80 61, as 100000 / 1024
        // rounds down to 97.
        out->push_back(static_cast<uint8_t>(freeBytes >> 16));
        PutBe16(*out, static_cast<uint32_t>(freeBytes & 0xFFFF));
        out->push_back(static_cast<uint8_t>(std::min(ctx.fs.Capacity() / kb, byteMax)));
        out->push_back(static_cast<uint8_t>(std::min(freeBytes / kb, byteMax)));
        return true;
    }
    // The constant is returned unchanged, so its marker slot reads zero here; the stored marker is
    // reported by object 81.
    case kTagCardInfo:
        out->assign(std::begin(kCardInfo), std::end(kCardInfo));
        return true;
    case kTagApduSize:
        *out = {ctx.settings.maxApduKb, 0, 0, 0};
        return true;
    case kTagAlgorithms:
        // A two-byte record count, then 12 bytes for each record (4 + 2 + 2 + 4). The 16 default
        // algorithms give 2 + 192 = 194 bytes.
        PutBe16(*out, static_cast<uint32_t>(ctx.settings.algorithms.size()));
        for (const auto& a : ctx.settings.algorithms) {
            PutBe32(*out, a.id);
            PutBe16(*out, a.minSize);
            PutBe16(*out, a.maxSize);
            PutBe32(*out, a.flags);
        }
        return true;
    case kTagSmConfig: {
        // The plain profile is described with the AES values for mode, block size and protocol;
        // only the switch in the last byte tells it apart from AES.
        const bool des = ctx.settings.profile == SmProfile::kDes3;
        const bool on = ctx.settings.profile != SmProfile::kPlain;
        *out = {
            0x80, 0x01, des ? kSmModeDes : kSmModeAes,       // 0-2: mode
            0x81, 0x01, static_cast<uint8_t>(des ? 8 : 16),  // 3-5: block size
            0x82, 0x01, 0x10,                                // 6-8: key length
            0x83, 0x03, 0x01, static_cast<uint8_t>(des ? 0x02 : 0x01), 0x00,  // 9-13: key version, protocol
            0x84, 0x01, static_cast<uint8_t>(on ? 0x01 : 0x00),              // 14-16: switch
        };
        return true;
    }
    default:
        return false;
    }
}

Response GetData(CardContext& ctx, const Command& cmd) {
    if (!cmd.data.empty()) return Response::Status(sw::kWrongLength);
    // This object needs its own P1 and is handled before the P1 check below, which would refuse
    // it. Until a record has been written it is reported as not found, not as empty.
    if (cmd.p1 == kP1Constructed && cmd.p2 == kTagCardId) {
        if (ctx.cardIdRecord.empty()) return Response::Status(sw::kRefDataNotFound);
        return Response::Ok(ctx.cardIdRecord);
    }
    if (cmd.p1 != kP1Simple) return Response::Status(sw::kWrongP1P2);
    std::vector<uint8_t> value;
    if (!BuildDataObject(ctx, cmd.p2, &value)) return Response::Status(sw::kRefDataNotFound);
    return Response::Ok(std::move(value));
}

Response PutData(CardContext& ctx, const Command& cmd) {
    // P1 and P2 must match as a pair; the objects that can only be read get the same
    // wrong-parameter status as unknown ones.
    if (cmd.p1 == kP1Simple && cmd.p2 == kTagSerial) return PutSerialObject(ctx, cmd);
    if (cmd.p1 == kP1Constructed && cmd.p2 == kTagCardId) return PutCardId(ctx, cmd);
    return Response::Status(sw::kWrongP1P2);
}

}  // namespace vcard

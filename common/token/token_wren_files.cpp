// Card files and keys of the token: files of the application directory,
// card data objects, key-pair files, key generation and key components.
#include "common/result_codes.h"
#include "common/token/token_wren.h"
#include "common/util/secure_bytes.h"

#include <cstring>

namespace {

// Builds command APDUs for the card's files and keys and turns each status word into a CK_RV
// through CommandResult. Transparent files are selected first and then read or written in pieces;
// new files are described by a template from FcpBuilder and sent with CREATE FILE. Key pairs need
// their files before components can go into them, and each component travels as a file id followed
// by its value. Public keys come back in one answer that is cut into two parts after its lengths
// are checked. The shared state touched here is selectedFid_, which a delete must keep true.
constexpr int32_t CLA_ISO = 0x00;
constexpr int32_t CLA_PROPRIETARY = 0x80;
constexpr int32_t CLA_PROPRIETARY_SM = 0x8C;
constexpr int32_t INS_READ_BINARY = 0xB0;
constexpr int32_t INS_UPDATE_BINARY = 0xD6;
constexpr int32_t INS_CREATE_FILE = 0xE0;
constexpr int32_t INS_DELETE_FILE = 0xE4;
constexpr int32_t INS_PUT_DATA = 0xDA;
constexpr int32_t INS_LIST_FILES = 0x34;
constexpr int32_t INS_GENERATE_KEY_PAIR = 0x46;
constexpr int32_t INS_WRITE_RSA_COMPONENT = 0xE7;
constexpr int32_t INS_WRITE_EC_COMPONENT = 0xE9;
constexpr int32_t INS_READ_PUBLIC_KEY = 0xB4;
constexpr int32_t INS_WRITE_KEY = 0xE5;
constexpr int32_t P1_PUT_DATA = 0x01;
constexpr int32_t P1_WRITE_SECRET_KEY = 0x05;

// Secret-key object ids (high byte 05) have no card file.
constexpr uint16_t SECRET_KEY_FID_HIGH = 0x05;

// File control parameter templates.
constexpr uint8_t FCP_TEMPLATE = 0x62;
constexpr uint8_t FCP_SIZE = 0x80;
constexpr uint8_t FCP_DESCRIPTOR = 0x82;
constexpr uint8_t FCP_FID = 0x83;
constexpr uint8_t FCP_NAME = 0x84;
constexpr uint8_t FCP_PROPRIETARY = 0x85;
constexpr uint8_t FCP_SECURITY = 0x86;
constexpr uint8_t FCP_KEY_USAGE = 0x87;
constexpr uint8_t DESC_TRANSPARENT = 0x01;
constexpr uint8_t DESC_KEY_FILE = 0x10;
constexpr uint8_t DESC_DF = 0x38;
constexpr uint8_t DESC_RSA_PRIVATE = 0x11;
constexpr uint8_t DESC_RSA_PUBLIC = 0x12;
constexpr uint8_t DESC_EC_PRIVATE = 0x13;
constexpr uint8_t DESC_EC_PUBLIC = 0x14;
// Also fills the last four of the eight access bytes in every template, see Access.
constexpr uint8_t AC_NEVER = 0xFF;
constexpr uint8_t AC_ALWAYS = 0x90;
constexpr uint8_t AC_PIN = 0xB6;
constexpr uint8_t AC_USER_OR_SO = 0x96;
constexpr uint8_t PUBLIC_KEY_USAGE[2] = {0x00, 0x66};
// Goes into the proprietary field of EC key files where RSA files carry their bit count.
constexpr uint16_t EC_FILE_SIZE_FIELD = 0x0100;
constexpr uint32_t DF_NAME_LEN = 16;
constexpr uint32_t ACCESS_LEN = 8;

// Answer sizes.
constexpr uint32_t CARD_DATA_ANSWER = 32;
constexpr uint32_t MEMORY_ANSWER = 9;
// Index into the memory answer, so an answer needs at least five bytes to be usable.
constexpr size_t MEMORY_FREE_KB_BYTE = 4;
constexpr uint32_t KB = 1024;
constexpr uint32_t CMAP_CLEAR_LEN = 3072;

// GENERATE KEY PAIR: kind, bits, private FID, public FID.
constexpr uint32_t GEN_KEY_DATA_LEN = 7;

// Builds a CREATE FILE template: the 62 tag and its length are filled in by
// Finish.
class FcpBuilder {
public:
    // The second byte holds the place of the length until Finish knows it.
    FcpBuilder() { bytes_ = {FCP_TEMPLATE, 0}; }
    FcpBuilder& U16(uint8_t tag, uint16_t v) {
        // The value goes out high byte first: U16(FCP_FID, 0x2400) appends 83 02 24 00.
        bytes_.insert(bytes_.end(), {tag, 2, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        return *this;
    }
    FcpBuilder& U8(uint8_t tag, uint8_t v) {
        bytes_.insert(bytes_.end(), {tag, 1, v});
        return *this;
    }
    FcpBuilder& Raw(uint8_t tag, const uint8_t* v, uint32_t len) {
        bytes_.push_back(tag);
        // One length byte, so len must stay below 128 to be a valid short-form BER length; the
        // longest value used here is the 16-byte directory name.
        bytes_.push_back(static_cast<uint8_t>(len));
        bytes_.insert(bytes_.end(), v, v + len);
        return *this;
    }
    FcpBuilder& Access(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
        // Callers choose only the first four access bytes.
        const uint8_t ac[ACCESS_LEN] = {a0, a1, a2, a3, AC_NEVER, AC_NEVER, AC_NEVER, AC_NEVER};
        return Raw(FCP_SECURITY, ac, ACCESS_LEN);
    }
    const std::vector<uint8_t>& Finish() {
        // The length leaves out the tag and itself. A transparent file has three U16 fields (12
        // bytes) and the access field (10 bytes), so the vector is 24 bytes long and this byte
        // becomes 22. Call it after the last field, since fields added later would not be counted.
        bytes_[1] = static_cast<uint8_t>(bytes_.size() - 2);
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
};

void PutFid(uint8_t* out, uint16_t fid) {
    out[0] = static_cast<uint8_t>(fid >> 8);
    out[1] = static_cast<uint8_t>(fid);
}

// Offsets and lengths from outside: the end of a chunked transfer must stay
// below the short-file-identifier bit of P1.
bool BinaryRangeOk(uint32_t offset, uint32_t len) {
    // The sum is made in 64 bits because offset 0xFFFFFFFF with len 1 would wrap to 0 in 32 bits
    // and pass. The end is exclusive, so the last byte that can be reached is at 0x7FFE.
    return static_cast<uint64_t>(offset) + len <= BINARY_MAX_END;
}

// Copies one public-key component when the length checks passed.
void CopyComponent(uint8_t* out, const uint8_t* from, uint32_t len) {
    // A null out means that the caller wants only the length of this component.
    if (out != nullptr && len != 0) std::memcpy(out, from, len);
}

}  // namespace

// ---- Card data objects ----

CK_RV CTokenWren::PutCardData81(const uint8_t prefix[4]) {
    // The object is written as a whole, so its present content is read first and only the leading
    // marker bytes are replaced.
    if (prefix == nullptr) return CKR_ARGUMENTS_BAD;
    // Zeroed at the start: bytes that GetData does not fill are written back as zeros.
    uint8_t data[CARD_DATA_ANSWER] = {};
    uint32_t len = sizeof(data);
    const CK_RV rv = GetData(CARD_DO_CARD_DATA, data, &len);
    if (rv != CKR_OK) return rv;
    std::memcpy(data, prefix, CARD_MARKER_LEN);
    ApduCommand cmd(CLA_ISO, INS_PUT_DATA, P1_PUT_DATA, CARD_DO_CARD_DATA, sizeof(data), data, 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

CK_RV CTokenWren::GetFreeMemory(uint32_t* bytes) {
    if (bytes == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t data[MEMORY_ANSWER] = {};
    uint32_t len = sizeof(data);
    // The length test guards the byte read below, which counts kilobytes: 0x20 there gives 32768
    // bytes, and 255 KB is the most this can report. Every failure of GetData becomes
    // CKR_DEVICE_ERROR.
    if (GetData(CARD_DO_MEMORY, data, &len) != CKR_OK || len <= MEMORY_FREE_KB_BYTE) {
        return CKR_DEVICE_ERROR;
    }
    *bytes = static_cast<uint32_t>(data[MEMORY_FREE_KB_BYTE]) * KB;
    return CKR_OK;
}

// ---- Transparent files ----

CK_RV CTokenWren::ReadBinary(uint16_t fid, uint8_t* buf, uint32_t offset, uint32_t len) {
    // A null buffer is accepted for an empty read, which still selects the file and so still
    // reports a missing one.
    if ((buf == nullptr && len != 0) || !BinaryRangeOk(offset, len)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(fid);
    if (rv != CKR_OK) return rv;
    uint32_t position = 0;
    while (position < len) {
        // The last piece is whatever remains: 500 bytes are read as 239, 239 and 22.
        const uint32_t piece = len - position < BINARY_CHUNK_LEN ? len - position : BINARY_CHUNK_LEN;
        const uint32_t at = offset + position;
        // P1 and P2 carry the file offset, not the buffer position. Starting at 0x0100, the second
        // piece is at 0x01EF, sent as P1 01 and P2 EF.
        ApduCommand cmd(CLA_ISO, INS_READ_BINARY, static_cast<int32_t>(at >> 8),
                        static_cast<int32_t>(at & 0xFF), 0, nullptr, static_cast<int32_t>(piece));
        // Goes in as the room for this piece and comes back as the number of bytes received, so it
        // is set anew in each round.
        uint32_t got = piece;
        const uint16_t sw = Transmit(cmd, buf + position, &got, false);
        rv = CommandResult(sw);
        // Pieces read before a failure stay in buf; the caller must not use the buffer unless the
        // result is CKR_OK.
        if (rv != CKR_OK) return rv;
        // A card that answers fewer bytes than asked leaves the rest unread.
        if (got != piece) return CKR_DEVICE_ERROR;
        position += piece;
    }
    return CKR_OK;
}

CK_RV CTokenWren::UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                               uint32_t len) {
    // Range and pointer are checked before the file is selected, so a refused call sends nothing
    // to the card.
    if ((data == nullptr && len != 0) || !BinaryRangeOk(offset, len)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = SelectFile(fid);
    if (rv != CKR_OK) return rv;
    uint32_t position = 0;
    while (position < len) {
        // Cut in the same way as in ReadBinary, with the offset in P1 and P2.
        const uint32_t piece = len - position < BINARY_CHUNK_LEN ? len - position : BINARY_CHUNK_LEN;
        const uint32_t at = offset + position;
        ApduCommand cmd(CLA_ISO, INS_UPDATE_BINARY, static_cast<int32_t>(at >> 8),
                        static_cast<int32_t>(at & 0xFF), static_cast<int32_t>(piece),
                        data + position, 0);
        rv = CommandResult(Transmit(cmd, nullptr, nullptr, false));
        // There is no rollback: pieces written before the failure remain in the file.
        if (rv != CKR_OK) return rv;
        position += piece;
    }
    return CKR_OK;
}

CK_RV CTokenWren::CreateBinaryFile(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1,
                                   uint8_t ac3) {
    FcpBuilder fcp;
    fcp.U16(FCP_SIZE, size)
        .U16(FCP_DESCRIPTOR, static_cast<uint16_t>(DESC_TRANSPARENT << 8))
        .U16(FCP_FID, fid)
        .Access(ac0, ac1, AC_NEVER, ac3);
    // The reference points into fcp, which must therefore live as long as t is used.
    const std::vector<uint8_t>& t = fcp.Finish();
    ApduCommand cmd(CLA_ISO, INS_CREATE_FILE, 0, 0, static_cast<int32_t>(t.size()), t.data(), 0);
    CK_RV rv = CommandResult(Transmit(cmd, nullptr, nullptr, false));
    // An existing file is replaced, and its content is lost. The result of the delete is not
    // looked at because the second CREATE FILE reports whether the way is clear. There is one
    // retry only.
    if (rv == FS_ERR_FILE_EXISTS) {
        DeleteFile(fid);
        rv = CommandResult(Transmit(cmd, nullptr, nullptr, false));
    }
    return rv;
}

CK_RV CTokenWren::DeleteFile(uint16_t fid) {
    // Id 0x0512 has high byte 05, for example: it succeeds without any command being sent.
    if (fid >> 8 == SECRET_KEY_FID_HIGH) return CKR_OK;
    uint8_t fidBytes[2];
    PutFid(fidBytes, fid);
    ApduCommand cmd(CLA_ISO, INS_DELETE_FILE, 0, 0, sizeof(fidBytes), fidBytes, 0);
    uint16_t sw = Transmit(cmd, nullptr, nullptr, false);
    // "Not found" speaks of the current directory only. A file of the
    // application directory counts as gone once that directory, selected
    // anew, does not hold it either (the MF is found from anywhere).
    if (sw == SW_FILE_NOT_FOUND && fid != MF_FID) {
        const CK_RV rv = SelectFile(APP_DF_FID);
        if (rv != CKR_OK) return rv;
        // The same command is sent a second time, now with the application directory as the
        // current one. That directory stays selected afterwards.
        sw = Transmit(cmd, nullptr, nullptr, false);
    }
    // Deleting a file that does not exist is a success, so callers can delete without checking
    // first.
    if (sw == SW_FILE_NOT_FOUND) return CKR_OK;
    // The remembered selection must not name a file that is gone, or a new file made under the
    // same id could be taken for the selected one.
    if (sw == SW_OK && fid == selectedFid_) selectedFid_ = 0;
    return CommandResult(sw);
}

// An existing file is not replaced here, unlike in CreateBinaryFile: FS_ERR_FILE_EXISTS goes back
// to the caller.
CK_RV CTokenWren::CreateKeyFile(uint16_t fid, uint8_t n, uint8_t ac1, uint8_t ac2) {
    FcpBuilder fcp;
    fcp.U16(FCP_DESCRIPTOR, static_cast<uint16_t>(DESC_KEY_FILE << 8))
        .U16(FCP_FID, fid)
        .U8(FCP_PROPRIETARY, n)
        .Access(ac1, AC_NEVER, AC_NEVER, ac2);
    const std::vector<uint8_t>& t = fcp.Finish();
    ApduCommand cmd(CLA_ISO, INS_CREATE_FILE, 0, 0, static_cast<int32_t>(t.size()), t.data(), 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

CK_RV CTokenWren::CreateDf(uint16_t fid, const uint8_t name[16], uint16_t size, uint8_t ac1,
                           uint8_t ac2, uint8_t ac3) {
    // Exactly 16 bytes are read from name, with no regard to a terminating zero; a shorter name
    // must be padded by the caller.
    if (name == nullptr) return CKR_ARGUMENTS_BAD;
    FcpBuilder fcp;
    fcp.U16(FCP_DESCRIPTOR, static_cast<uint16_t>(DESC_DF << 8))
        .U16(FCP_FID, fid)
        .Raw(FCP_NAME, name, DF_NAME_LEN)
        .U16(FCP_PROPRIETARY, size)
        .Access(ac1, ac2, AC_NEVER, ac3);
    const std::vector<uint8_t>& t = fcp.Finish();
    ApduCommand cmd(CLA_ISO, INS_CREATE_FILE, 0, 0, static_cast<int32_t>(t.size()), t.data(), 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

CK_RV CTokenWren::ListFiles(std::vector<uint16_t>& fids) {
    ApduCommand cmd(CLA_PROPRIETARY_SM, INS_LIST_FILES, 0, 0, 0, nullptr, 0);
    // Sized for the largest answer; len then tells how much of it is filled.
    std::vector<uint8_t> answer(LIST_FILES_ANSWER_MAX, 0);
    uint32_t len = LIST_FILES_ANSWER_MAX;
    const CK_RV rv = CommandResult(Transmit(cmd, answer.data(), &len, true));
    if (rv != CKR_OK) return rv;
    // The caller's list is emptied only now, so it keeps its old content when the command fails.
    fids.clear();
    // Ids are two bytes each, high byte first: 24 00 becomes 0x2400. Testing i + 1 drops an odd
    // last byte, so five bytes give two ids, and an empty answer gives none.
    for (uint32_t i = 0; i + 1 < len; i += 2) {
        fids.push_back(static_cast<uint16_t>(answer[i] << 8 | answer[i + 1]));
    }
    return CKR_OK;
}

CK_RV CTokenWren::ClearCmapFile() {
    if (GetFileSystem() == nullptr) return CKR_GENERAL_ERROR;
    // Walks down from the MF to the application directory before the file itself, so the result
    // does not depend on what was selected earlier. The first selection that fails ends the call
    // with nothing written.
    for (const uint16_t fid : {MF_FID, APP_DF_FID, DIR_FILE_FID, CMAP_EF_FID}) {
        const CK_RV rv = SelectFile(fid);
        if (rv != CKR_OK) return rv;
    }
    const std::vector<uint8_t> zeros(CMAP_CLEAR_LEN, 0);
    // UpdateBinary sends the 3072 zeros in 13 pieces, twelve of 239 bytes and one of 204. A
    // failure midway leaves the file partly cleared.
    return UpdateBinary(CMAP_EF_FID, 0, zeros.data(), CMAP_CLEAR_LEN);
}

// ---- Key-pair files ----

CK_RV CTokenWren::CreatePublicKeyFile(uint16_t fid, uint8_t type, uint16_t bits) {
    // Other kinds are refused here, so below this line "not EC" does mean RSA.
    if (type != KEY_TYPE_RSA_FILE && type != KEY_TYPE_EC_FILE) return CKR_ARGUMENTS_BAD;
    const bool ec = type == KEY_TYPE_EC_FILE;
    FcpBuilder fcp;
    // The descriptor is the high byte of the field and the low byte is zero: an RSA public key
    // file gives 12 00.
    fcp.U16(FCP_DESCRIPTOR, static_cast<uint16_t>((ec ? DESC_EC_PUBLIC : DESC_RSA_PUBLIC) << 8))
        .U16(FCP_FID, fid)
        .U16(FCP_PROPRIETARY, ec ? EC_FILE_SIZE_FIELD : bits)
        .Access(AC_ALWAYS, AC_PIN, AC_PIN, AC_USER_OR_SO)
        .Raw(FCP_KEY_USAGE, PUBLIC_KEY_USAGE, sizeof(PUBLIC_KEY_USAGE));
    const std::vector<uint8_t>& t = fcp.Finish();
    ApduCommand cmd(CLA_ISO, INS_CREATE_FILE, 0, 0, static_cast<int32_t>(t.size()), t.data(), 0);
    // An existing file is reported as FS_ERR_FILE_EXISTS; CreateKeyPairFiles relies on that code
    // to delete and retry.
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

CK_RV CTokenWren::CreatePrivateKeyFile(uint16_t fid, uint8_t type, uint16_t bits, uint8_t ac1,
                                       uint8_t ac2, uint8_t ac3) {
    if (type != KEY_TYPE_RSA_FILE && type != KEY_TYPE_EC_FILE) return CKR_ARGUMENTS_BAD;
    const bool ec = type == KEY_TYPE_EC_FILE;
    FcpBuilder fcp;
    fcp.U16(FCP_DESCRIPTOR, static_cast<uint16_t>((ec ? DESC_EC_PRIVATE : DESC_RSA_PRIVATE) << 8))
        .U16(FCP_FID, fid)
        .U16(FCP_PROPRIETARY, ec ? EC_FILE_SIZE_FIELD : bits)
        .Access(AC_NEVER, ac1, ac2, ac3);
    const std::vector<uint8_t>& t = fcp.Finish();
    ApduCommand cmd(CLA_ISO, INS_CREATE_FILE, 0, 0, static_cast<int32_t>(t.size()), t.data(), 0);
    return CommandResult(Transmit(cmd, nullptr, nullptr, false));
}

namespace {

// Both files of a key pair; an existing one is deleted and made again.
template <class CreatePublic, class CreatePrivate>
CK_RV CreateKeyPairFiles(IToken& token, uint16_t pubFid, uint16_t prvFid,
                         CreatePublic createPublic, CreatePrivate createPrivate) {
    CK_RV rv = CKR_OK;
    // File id 0 means that this half of the pair is not wanted. With both ids 0 nothing is sent
    // and the result is CKR_OK.
    if (pubFid != 0) {
        rv = createPublic();
        if (rv == FS_ERR_FILE_EXISTS) {
            token.DeleteFile(pubFid);
            rv = createPublic();
        }
        // The private file is not tried when the public one failed. The other way round, a public
        // file already made stays on the card when the private one fails.
        if (rv != CKR_OK) return rv;
    }
    if (prvFid != 0) {
        rv = createPrivate();
        if (rv == FS_ERR_FILE_EXISTS) {
            token.DeleteFile(prvFid);
            rv = createPrivate();
        }
    }
    return rv;
}

}  // namespace

CK_RV CTokenWren::CreateRsaKeyFiles(uint16_t pubFid, uint16_t prvFid, uint32_t bits) {
    // Checked before the narrowing, which would turn 66560 bits into 1024. The value is not
    // otherwise checked against key sizes.
    if (bits > UINT16_MAX) return CKR_ARGUMENTS_BAD;
    const uint16_t b = static_cast<uint16_t>(bits);
    return CreateKeyPairFiles(
        *this, pubFid, prvFid, [&] { return CreatePublicKeyFile(pubFid, KEY_TYPE_RSA_FILE, b); },
        [&] {
            return CreatePrivateKeyFile(prvFid, KEY_TYPE_RSA_FILE, b, AC_PIN, AC_PIN,
                                        AC_USER_OR_SO);
        });
}

// Same steps as for RSA. The bit count is still range-checked here although EC files are created
// with a fixed size field.
CK_RV CTokenWren::CreateEccKeyFiles(uint16_t pubFid, uint16_t prvFid, uint32_t bits) {
    if (bits > UINT16_MAX) return CKR_ARGUMENTS_BAD;
    const uint16_t b = static_cast<uint16_t>(bits);
    return CreateKeyPairFiles(
        *this, pubFid, prvFid, [&] { return CreatePublicKeyFile(pubFid, KEY_TYPE_EC_FILE, b); },
        [&] {
            return CreatePrivateKeyFile(prvFid, KEY_TYPE_EC_FILE, b, AC_PIN, AC_PIN,
                                        AC_USER_OR_SO);
        });
}

namespace {

CK_RV GenerateKeyPair(CTokenWren& token, uint8_t type, uint16_t pubFid, uint16_t prvFid,
                      uint32_t bits) {
    if (bits > UINT16_MAX) return CKR_ARGUMENTS_BAD;
    // Type 1 with 2048 bits starts the data as 01 08 00; the two file ids fill the remaining four
    // bytes.
    uint8_t data[GEN_KEY_DATA_LEN] = {type, static_cast<uint8_t>(bits >> 8),
                                      static_cast<uint8_t>(bits)};
    // The private id comes first on the wire although the parameters name the public one first.
    // Swapping the two would send each key's id in the other's place.
    PutFid(data + 3, prvFid);
    PutFid(data + 5, pubFid);
    ApduCommand cmd(CLA_ISO, INS_GENERATE_KEY_PAIR, 0, 0, sizeof(data), data, 0);
    return CTokenWren::CommandResult(token.Transmit(cmd, nullptr, nullptr, false));
}

}  // namespace

CK_RV CTokenWren::GenerateRsaKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) {
    return GenerateKeyPair(*this, KEY_TYPE_RSA_FILE, pubFid, prvFid, bits);
}

CK_RV CTokenWren::GenerateEccKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits) {
    return GenerateKeyPair(*this, KEY_TYPE_EC_FILE, pubFid, prvFid, bits);
}

// ---- Key components ----

namespace {

// fid || value as the data of a component write; the value may be secret.
CK_RV WriteFidAndValue(CTokenWren& token, int32_t ins, uint8_t p1, uint16_t fid,
                       const uint8_t* value, uint32_t len) {
    // At the 498-byte limit that the callers enforce, the data is 500 bytes long.
    SecureBytes data(2 + len);
    PutFid(data.data(), fid);
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (len != 0) std::memcpy(data.data() + 2, value, len);
    ApduCommand cmd(CLA_PROPRIETARY, ins, p1, 0, static_cast<int32_t>(data.size()), data.data(),
                    0);
    const uint16_t sw = token.Transmit(cmd, nullptr, nullptr, false);
    return CTokenWren::CommandResult(sw);
}

}  // namespace

CK_RV CTokenWren::WriteRsaComponent(uint8_t p1, uint16_t fid, const uint8_t* value,
                                    uint32_t len) {
    // The only length check on this path for direct callers; the public and private key writers
    // set tighter limits of their own.
    if ((value == nullptr && len != 0) || len > RSA_COMPONENT_MAX_LEN) return CKR_ARGUMENTS_BAD;
    return WriteFidAndValue(*this, INS_WRITE_RSA_COMPONENT, p1, fid, value, len);
}

CK_RV CTokenWren::WriteRsaPublicKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                    const std::vector<uint8_t>& exponent) {
    // The card takes exponents of 1 or 3 bytes: leading zeros are dropped
    // first (00 01 00 01 is 65537).
    size_t skip = 0;
    while (skip < exponent.size() && exponent[skip] == 0) ++skip;
    // An exponent of zeros only leaves eLen at 0 and is refused, as is a two-byte one such as 01
    // 01 (257). The modulus must have 64 to 256 bytes, which is 512 to 2048 bits; its leading
    // zeros are not dropped and count towards the length.
    const size_t eLen = exponent.size() - skip;
    if (modulus.size() < RSA_MODULUS_MIN_LEN || modulus.size() > RSA_MODULUS_MAX_LEN ||
        (eLen != 1 && eLen != 3)) {
        return CKR_ARGUMENTS_BAD;
    }
    const CK_RV rv = WriteRsaComponent(RSA_COMPONENT_PUBLIC_EXPONENT, fid, exponent.data() + skip,
                                       static_cast<uint32_t>(eLen));
    // Two commands make up one key. If the modulus fails after this point, the file already holds
    // the new exponent.
    if (rv != CKR_OK) return rv;
    return WriteRsaComponent(RSA_COMPONENT_MODULUS, fid, modulus.data(),
                             static_cast<uint32_t>(modulus.size()));
}

CK_RV CTokenWren::WriteRsaPrivateKey(uint16_t fid, const std::vector<uint8_t>& modulus,
                                     const std::vector<uint8_t>& privateExponent,
                                     const std::vector<uint8_t>& publicExponent,
                                     bool withPublic) {
    // The private exponent must be as long as the modulus, so a shorter one has to be padded with
    // leading zeros by the caller.
    if (modulus.size() < RSA_MODULUS_MIN_LEN || modulus.size() > RSA_MODULUS_MAX_LEN ||
        privateExponent.size() != modulus.size()) {
        return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = WriteRsaComponent(RSA_COMPONENT_MODULUS, fid, modulus.data(),
                                 static_cast<uint32_t>(modulus.size()));
    if (rv != CKR_OK) return rv;
    rv = WriteRsaComponent(RSA_COMPONENT_PRIVATE_EXPONENT, fid, privateExponent.data(),
                           static_cast<uint32_t>(privateExponent.size()));
    if (rv != CKR_OK || !withPublic) return rv;
    if (publicExponent.empty()) return CKR_ARGUMENTS_BAD;
    // Sends the public exponent and then the modulus once more to the same file id.
    return WriteRsaPublicKey(fid, modulus, publicExponent);
}

CK_RV CTokenWren::WriteEccKey(uint8_t p1, uint16_t fid, const uint8_t* value, uint32_t len) {
    // EC values share the RSA length limit; nothing here checks the value against a curve.
    if ((value == nullptr && len != 0) || len > RSA_COMPONENT_MAX_LEN) return CKR_ARGUMENTS_BAD;
    return WriteFidAndValue(*this, INS_WRITE_EC_COMPONENT, p1, fid, value, len);
}

CK_RV CTokenWren::WriteEccPrivateKey(uint16_t fid, const uint8_t* d, uint32_t len) {
    return WriteEccKey(EC_COMPONENT_PRIVATE, fid, d, len);
}

CK_RV CTokenWren::WriteEccPublicKey(uint16_t fid, const uint8_t* point, uint32_t len) {
    return WriteEccKey(EC_COMPONENT_PUBLIC, fid, point, len);
}

CK_RV CTokenWren::WriteSecretKey(uint8_t keyId, const uint8_t* key, uint32_t len) {
    // The key is named by keyId in P2 and not by a file id in the data, so WriteFidAndValue cannot
    // be used for it.
    if ((key == nullptr && len != 0) || len > RSA_COMPONENT_MAX_LEN) return CKR_ARGUMENTS_BAD;
    // A zero byte goes before the key: a 16-byte key makes 17 bytes of data.
    SecureBytes data(1 + len, 0);
    if (len != 0) std::memcpy(data.data() + 1, key, len);
    ApduCommand cmd(CLA_PROPRIETARY, INS_WRITE_KEY, P1_WRITE_SECRET_KEY, keyId,
                    static_cast<int32_t>(data.size()), data.data(), 0);
    const uint16_t sw = Transmit(cmd, nullptr, nullptr, false);
    return CommandResult(sw);
}

// ---- Public keys ----

namespace {

// READ PUBLIC KEY of fid into answer; its length in *len.
CK_RV ReadPublicKey(CTokenWren& token, uint16_t fid, uint8_t* answer, uint32_t* len) {
    // The answer buffer must have room for PUBLIC_KEY_ANSWER_MAX bytes, because that is the room
    // announced to Transmit whatever *len held before.
    uint8_t fidBytes[2];
    PutFid(fidBytes, fid);
    ApduCommand cmd(CLA_PROPRIETARY, INS_READ_PUBLIC_KEY, 0, 0, sizeof(fidBytes), fidBytes, 0);
    *len = PUBLIC_KEY_ANSWER_MAX;
    return CTokenWren::CommandResult(token.Transmit(cmd, answer, len, true));
}

struct Component {
    // Counted from the start of the answer, so the ends can be compared with the answer's length
    // before any pointer is formed.
    uint32_t offset;
    uint32_t len;
};

// Lengths against the caller's buffers, then the copies; see ReadRsaPublicKey.
CK_RV DeliverComponents(const uint8_t* answer, const Component& a, uint8_t* outA,
                        uint32_t* lenA, const Component& b, uint8_t* outB, uint32_t* lenB) {
    CK_RV rv = CKR_OK;
    // Both buffers are checked before either is filled, so a short one leaves both untouched. The
    // two lengths are reported in every case: a caller can pass null buffers to learn the sizes,
    // or retry after CKR_VENDOR_BUFFER_TOO_SMALL.
    if ((outA != nullptr && *lenA < a.len) || (outB != nullptr && *lenB < b.len)) {
        rv = CKR_VENDOR_BUFFER_TOO_SMALL;
    }
    *lenA = a.len;
    *lenB = b.len;
    if (rv == CKR_OK) {
        CopyComponent(outA, answer + a.offset, a.len);
        CopyComponent(outB, answer + b.offset, b.len);
    }
    return rv;
}

}  // namespace

CK_RV CTokenWren::ReadRsaPublicKey(uint16_t fid, uint8_t* n, uint32_t* nLen, uint8_t* e,
                                   uint32_t* eLen) {
    // The length pointers are required even when only sizes are asked for; n and e may be null.
    if (nLen == nullptr || eLen == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t answer[PUBLIC_KEY_ANSWER_MAX] = {};
    uint32_t len = 0;
    const CK_RV rv = ReadPublicKey(*this, fid, answer, &len);
    if (rv != CKR_OK) return rv;
    // 00 E exponent(E) .. .. N(2) modulus(N); every length within the answer.
    if (len < 2) return CKR_DEVICE_ERROR;
    const Component exp{2, answer[1]};
    // With a three-byte exponent at 2 to 4 and two bytes skipped, the modulus length is at 7 and 8
    // and the modulus starts at 9. A 256-byte modulus then ends at 265.
    const uint32_t nAt = exp.offset + exp.len + 2;
    // Both length bytes must lie inside the answer before they are read; the next check does the
    // same for the modulus itself.
    if (nAt + 2 > len) return CKR_DEVICE_ERROR;
    const Component mod{nAt + 2, static_cast<uint32_t>(answer[nAt] << 8 | answer[nAt + 1])};
    if (mod.offset + mod.len > len) return CKR_DEVICE_ERROR;
    // The modulus is delivered first although it comes second in the answer.
    return DeliverComponents(answer, mod, n, nLen, exp, e, eLen);
}

CK_RV CTokenWren::ReadEccPublicKey(uint16_t fid, uint8_t* x, uint32_t* xLen, uint8_t* y,
                                   uint32_t* yLen) {
    if (xLen == nullptr || yLen == nullptr) return CKR_ARGUMENTS_BAD;
    uint8_t answer[PUBLIC_KEY_ANSWER_MAX] = {};
    uint32_t len = 0;
    const CK_RV rv = ReadPublicKey(*this, fid, answer, &len);
    if (rv != CKR_OK) return rv;
    // .. X x(X) .. Y y(Y); every length within the answer.
    if (len < 2) return CKR_DEVICE_ERROR;
    const Component cx{2, answer[1]};
    // Only one byte is skipped here, and the length of y is a single byte. With 32-byte
    // coordinates x is at 2 to 33, the length of y at 35, and y runs from 36 up to 68.
    const uint32_t yAt = cx.offset + cx.len + 1;
    if (yAt + 1 > len) return CKR_DEVICE_ERROR;
    const Component cy{yAt + 1, answer[yAt]};
    // The sum cannot overflow, since both lengths are single bytes.
    if (cy.offset + cy.len > len) return CKR_DEVICE_ERROR;
    return DeliverComponents(answer, cx, x, xLen, cy, y, yLen);
}

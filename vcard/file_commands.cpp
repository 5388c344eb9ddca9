/*
 * Carries out the file commands on the tree in ctx.fs and keeps the current selection in ctx.sel.
 * SelectFile and CreateFile set the selection, and the binary commands work on the file it names.
 * It holds bare pointers into the tree, so DeleteFile has to clear them together with the nodes.
 * The checks run in a fixed order, which decides the status word when several things are wrong at
 * once, and the tree is changed only after they pass.
 */
#include "vcard/file_commands.h"

#include <algorithm>

#include "vcard/fcp.h"
#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr uint8_t kSelectByFid = 0x00;
constexpr uint8_t kSelectReturnFcp = 0x00;
constexpr uint8_t kSelectNoAnswer = 0x0C;
constexpr size_t kFidLen = 2;
// An Le of 256 or more (a zero Le field) asks for whatever is there, up to
// Le; a smaller Le asks for exactly that many bytes.
constexpr uint32_t kOpenEndedLe = 256;

// Reads two bytes unchecked, so callers first compare the data size with kFidLen.
uint16_t FidOf(const Command& cmd) { return static_cast<uint16_t>((cmd.data[0] << 8) | cmd.data[1]); }
// P1 and P2 form one 16-bit offset: 01 20 is byte 288. The highest reachable start is therefore
// 65535.
size_t OffsetOf(const Command& cmd) { return (static_cast<size_t>(cmd.p1) << 8) | cmd.p2; }

void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The current transparent file that a binary command works on, or the
// status that refuses the command.
uint16_t CurrentTransparent(const CardContext& ctx, FileNode** out) {
    *out = ctx.sel.ef;
    // This is the case after a DF was selected, which clears the current EF.
    if (*out == nullptr) return sw::kNoCurrentEf;
    if ((*out)->type != FileType::kTransparent) return sw::kIncompatibleFile;
    return sw::kOk;
}

}  // namespace

Response SelectFile(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != kSelectByFid || (cmd.p2 != kSelectReturnFcp && cmd.p2 != kSelectNoAnswer)) {
        return Response::Status(sw::kWrongP1P2);
    }
    if (cmd.data.size() != kFidLen) return Response::Status(sw::kWrongLength);
    // The search starts at the current DF, so the same FID can lead to different files depending
    // on what was selected before.
    FileNode* node = ctx.fs.FindForSelect(ctx.CurrentDf(), FidOf(cmd));
    if (node == nullptr) return Response::Status(sw::kFileNotFound);
    if (node->IsDf()) {
        ctx.sel.df = node;
        // The EF is dropped but sel.keyFile stays, so key commands can go on using the last key
        // file.
        ctx.sel.ef = nullptr;
    } else {
        // The file may have been found beside the current DF rather than in it, so the DF follows
        // the file to its real parent.
        ctx.sel.df = node->parent;
        ctx.sel.ef = node;
        // Remembered apart from sel.ef: selecting a transparent file later replaces ef but not the
        // key file that CreateKeyObject adds to.
        if (node->type == FileType::kKeyFile) ctx.sel.keyFile = node;
    }
    // The selection has already moved here; P2 only decides whether the FCP is sent back.
    if (cmd.p2 == kSelectNoAnswer) return Response::Status(sw::kOk);
    return Response::Ok(BuildFcp(*node));
}

Response ReadBinary(CardContext& ctx, const Command& cmd) {
    FileNode* ef;
    if (uint16_t s = CurrentTransparent(ctx, &ef); s != sw::kOk) return Response::Status(s);
    if (!ctx.security.Allows(ef->access[kAcEfRead])) return Response::Status(sw::kSecurityNotSatisfied);
    if (!cmd.data.empty() || !cmd.hasLe) return Response::Status(sw::kWrongLength);
    const size_t offset = OffsetOf(cmd);
    const size_t size = ef->content.size();
    // An offset equal to the size is refused as well, so an empty file cannot be read at all.
    if (offset >= size) return Response::Status(sw::kWrongOffset);
    size_t n = cmd.le;
    // In a file of 100 bytes read from offset 90, an Le of 20 gives the end-of-file status, while
    // an Le of 256 is cut down to the 10 bytes left.
    if (offset + n > size) {
        if (cmd.le < kOpenEndedLe) return Response::Status(sw::kEndOfFile);
        n = size - offset;
    }
    return Response::Ok(std::vector<uint8_t>(ef->content.begin() + static_cast<long>(offset),
                                             ef->content.begin() + static_cast<long>(offset + n)));
}

Response UpdateBinary(CardContext& ctx, const Command& cmd) {
    FileNode* ef;
    if (uint16_t s = CurrentTransparent(ctx, &ef); s != sw::kOk) return Response::Status(s);
    if (!ctx.security.Allows(ef->access[kAcEfUpdate])) return Response::Status(sw::kSecurityNotSatisfied);
    if (cmd.data.empty()) return Response::Status(sw::kWrongLength);
    const size_t offset = OffsetOf(cmd);
    const size_t size = ef->content.size();
    if (offset > size) return Response::Status(sw::kWrongOffset);
    // The subtraction cannot wrap because offset is at most size here. An update never enlarges
    // the file: at offset 90 of 100, 10 bytes fit and 11 are refused.
    if (cmd.data.size() > size - offset) return Response::Status(sw::kWrongLength);
    std::copy(cmd.data.begin(), cmd.data.end(), ef->content.begin() + static_cast<long>(offset));
    return Response::Status(sw::kOk);
}

Response CreateFile(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    FileSpec spec;
    if (uint16_t s = ParseCreateTemplate(cmd.data.data(), cmd.data.size(), &spec); s != sw::kOk) {
        return Response::Status(s);
    }
    FileNode* parent = nullptr;
    // The MF has no parent whose create condition could be asked. A second MF is refused later by
    // FileSystem::Create.
    if (spec.fid != kMfFid) {
        parent = ctx.CurrentDf();
        if (parent == nullptr) return Response::Status(sw::kFileNotFound);
        if (!ctx.security.Allows(parent->access[kAcDfCreate])) {
            return Response::Status(sw::kSecurityNotSatisfied);
        }
    }
    FileNode* node;
    if (uint16_t s = ctx.fs.Create(parent, spec, &node); s != sw::kOk) return Response::Status(s);
    // The new file becomes the current one.
    if (node == ctx.fs.Mf()) {
        // A new MF starts with a fresh selection and cleared security state. Personalising is
        // switched on here and off again when DeleteFile removes the MF.
        ctx.sel = Selection();
        ctx.sel.df = node;
        ctx.security.Clear();
        ctx.security.SetPersonalising(true);
    } else if (node->IsDf()) {
        ctx.sel.df = node;
        ctx.sel.ef = nullptr;
    } else {
        ctx.sel.df = node->parent;
        ctx.sel.ef = node;
        if (node->type == FileType::kKeyFile) ctx.sel.keyFile = node;
    }
    return Response::Status(sw::kOk);
}

Response DeleteFile(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (cmd.data.size() != kFidLen) return Response::Status(sw::kWrongLength);
    const uint16_t fid = FidOf(cmd);
    FileNode* target = nullptr;
    // The MF can be named from anywhere. Other targets are only the current DF and its direct
    // children, a narrower reach than SELECT FILE has.
    if (fid == kMfFid) {
        target = ctx.fs.Mf();
    } else if (FileNode* df = ctx.CurrentDf()) {
        target = df->fid == fid ? df : df->Child(fid);
    }
    if (target == nullptr) return Response::Status(sw::kFileNotFound);
    // The target's own delete condition counts, not one of its parent.
    if (!ctx.security.Allows(target->access[kAcDelete])) return Response::Status(sw::kSecurityNotSatisfied);
    if (target == ctx.fs.Mf()) {
        // Erasing the MF erases the card: files, key objects, card data.
        ctx.fs.Remove(target);
        // The record is kept in the context and not in the tree, so removing the MF does not clear
        // it.
        ctx.cardIdRecord.clear();
        // The old selection would point to nodes that Remove has just freed.
        ctx.sel = Selection();
        ctx.security.Clear();
        ctx.security.SetPersonalising(false);
        return Response::Status(sw::kOk);
    }
    // Must come before Remove, while the target and its subtree still exist: afterwards pointers
    // to them in the context would dangle.
    ctx.ForgetWithin(target);
    ctx.fs.Remove(target);
    return Response::Status(sw::kOk);
}

Response ListFiles(CardContext& ctx, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Response::Status(sw::kWrongP1P2);
    FileNode* df = ctx.CurrentDf();
    if (df == nullptr) return Response::Status(sw::kFileNotFound);
    if (!ctx.security.Allows(df->access[kAcDfList])) return Response::Status(sw::kSecurityNotSatisfied);
    std::vector<uint8_t> out;
    // Two bytes for each direct child, in the order of the list, where Create adds new files at
    // the end. An empty DF gives a successful answer without data.
    for (const auto& c : df->children) PutBe16(out, c->fid);
    return Response::Ok(std::move(out));
}

}  // namespace vcard

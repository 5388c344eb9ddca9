/*
 * Prepares and clears the state that command handlers share, and finds keys by climbing the file
 * tree from the current DF to the MF, so a nearer key hides one higher up. The selections are
 * plain pointers into the tree held by fs. ForgetWithin must therefore run before a subtree is
 * removed, and ResetVolatile after the MF is replaced.
 */
#include "vcard/card_context.h"

#include "vcard/status_words.h"

namespace vcard {
namespace {

constexpr char kSerialFill = '0';
constexpr char kPrintableFirst = 0x20;
constexpr char kPrintableLast = 0x7E;

KeyObject* FirstOfType(FileNode* keyFile, KeyObjectType t) {
    for (auto& k : keyFile->keys) {
        if (k.Type() == t) return &k;
    }
    return nullptr;
}

}  // namespace

CardContext::CardContext(const CardSettings& s)
    : settings(s), fs(static_cast<size_t>(s.memoryKb) * 1024u) {
    // Serial: 16 printable characters; short or odd input is filled up.
    for (size_t i = 0; i < kSerialLen; ++i) {
        // A serial of "AB" becomes AB followed by fourteen '0' characters; anything past 16 is
        // cut.
        const char c = i < s.serialNumber.size() ? s.serialNumber[i] : kSerialFill;
        serial[i] = static_cast<uint8_t>(c >= kPrintableFirst && c <= kPrintableLast ? c : kSerialFill);
    }
    ResetVolatile();
}

void CardContext::ResetVolatile() {
    sel = Selection();
    // Null while the card is blank; CurrentDf() looks at fs again, so an MF created later is still
    // found.
    sel.df = fs.Mf();
    security.Clear();
    security.SetPersonalising(false);
    env.Clear();
    sm.Close();
    challenge.fill(0);
    hasChallenge = false;
}

void CardContext::ForgetWithin(const FileNode* node) {
    if (sel.ef != nullptr && sel.ef->IsWithin(node)) sel.ef = nullptr;
    if (sel.keyFile != nullptr && sel.keyFile->IsWithin(node)) sel.keyFile = nullptr;
    // The DF falls back to the parent of node, not to its own, which may be about to go as well.
    // For the MF that is null.
    if (sel.df != nullptr && sel.df->IsWithin(node)) sel.df = node->parent;
}

KeyObject* CardContext::FindKeyUpwards(KeyObjectType type, uint8_t id) const {
    for (FileNode* df = CurrentDf(); df != nullptr; df = df->parent) {
        for (auto& c : df->children) {
            if (c->type != FileType::kKeyFile) continue;
            if (KeyObject* k = c->FindKey(type, id)) return k;
        }
    }
    return nullptr;
}

uint16_t CardContext::FindKeyPairFile(uint16_t fid, FileType type, FileNode** out) const {
    *out = fs.FindForSelect(CurrentDf(), fid);
    if (*out == nullptr) return sw::kFileNotFound;
    if ((*out)->type != type) {
        *out = nullptr;
        return sw::kIncompatibleFile;
    }
    return sw::kOk;
}

bool CardContext::FindSmKeys(const KeyObject** enc, const KeyObject** mac) const {
    for (FileNode* df = CurrentDf(); df != nullptr; df = df->parent) {
        for (auto& c : df->children) {
            if (c->type != FileType::kKeyFile) continue;
            const KeyObject* e = FirstOfType(c.get(), KeyObjectType::kSmEnc);
            const KeyObject* m = FirstOfType(c.get(), KeyObjectType::kSmMac);
            // Both keys must come from the same key file; one that has only half the pair is
            // passed over, never combined with another.
            if (e != nullptr && m != nullptr) {
                *enc = e;
                *mac = m;
                return true;
            }
        }
    }
    return false;
}

}  // namespace vcard

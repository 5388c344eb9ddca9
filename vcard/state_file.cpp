/*
 * Saves the card's file tree and identifier as one big-endian byte stream and loads them back.
 * WriteNode and ReadNode walk the tree depth first in the same field order, so a change to one
 * needs the same change in the other and a new version in the magic. Loading checks lengths and
 * structure as it goes and hands over the result only when everything has passed. Saving goes
 * through a temporary file, so a failed write leaves the previous state file in place.
 */
#include "vcard/state_file.h"

#include <array>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vcard/secure_bytes.h"

namespace vcard {
namespace {

// Version 2 adds the keys of key-pair files; version 1 files still load.
constexpr char kMagic[8] = {'V', 'C', 'A', 'R', 'D', 'S', 'T', '2'};
constexpr char kMagicV1[8] = {'V', 'C', 'A', 'R', 'D', 'S', 'T', '1'};
constexpr size_t kMaxComponentLen = 512;
constexpr int kMaxDepth = static_cast<int>(kMaxDfDepth);
// Checked after each chunk is added, so the buffer passes this limit by at most one chunk before
// loading stops.
constexpr size_t kMaxFileBytes = 64u * 1024u * 1024u;

// Builds the whole image in memory; since it holds key values, the buffer is a SecureBytes, which
// wipes the old block each time it grows.
class Writer {
public:
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    template <class It>
    void Bytes(It b, It e) { out_.insert(out_.end(), b, e); }
    const SecureBytes& Out() const { return out_; }

private:
    SecureBytes out_;
};

// A cursor over bytes it does not own, so the buffer must outlive it. A failed U16 or U32 may
// already have consumed part of its bytes, so callers give up at the first false.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool U8(uint8_t* v) {
        if (n_ < 1) return false;
        *v = *p_++;
        --n_;
        return true;
    }
    bool U16(uint16_t* v) {
        uint8_t a, b;
        if (!U8(&a) || !U8(&b)) return false;
        *v = static_cast<uint16_t>((a << 8) | b);
        return true;
    }
    bool U32(uint32_t* v) {
        uint16_t a, b;
        if (!U16(&a) || !U16(&b)) return false;
        *v = (static_cast<uint32_t>(a) << 16) | b;
        return true;
    }
    template <class Vec>
    bool Bytes(size_t len, Vec* out) {
        // Checked before assign, so a false length in the file cannot cause a large allocation.
        if (len > n_) return false;
        out->assign(p_, p_ + len);
        p_ += len;
        n_ -= len;
        return true;
    }
    bool AtEnd() const { return n_ == 0; }

private:
    const uint8_t* p_;
    size_t n_;
};

// The components of a key-pair file, in a fixed order.
constexpr size_t kComponentCount = 6;
// A template so that writing (const) and reading (mutable) share one list. Its order is part of
// the file format.
template <class K>
auto Components(K& k) -> std::array<decltype(&k.rsaN), kComponentCount> {
    return {&k.rsaN, &k.rsaE, &k.rsaD, &k.ecD, &k.ecX, &k.ecY};
}

void WriteKeyPair(Writer& w, const KeyPair& k) {
    w.U8(static_cast<uint8_t>(k.curve));
    for (const SecureBytes* c : Components(k)) {
        w.U16(static_cast<uint16_t>(c->size()));
        w.Bytes(c->begin(), c->end());
    }
}

bool ReadKeyPair(Reader& r, KeyPair* k) {
    uint8_t curve;
    if (!r.U8(&curve) || !IsKnownCurve(curve)) return false;
    k->curve = static_cast<EcCurve>(curve);
    for (SecureBytes* c : Components(*k)) {
        uint16_t len;
        if (!r.U16(&len) || len > kMaxComponentLen || !r.Bytes(len, c)) return false;
    }
    return true;
}

// Counts and lengths are cast to the width of their field without a check, so the tree must
// already keep within those widths; a DF name, for example, has a one-byte length.
void WriteNode(Writer& w, const FileNode& n) {
    w.U8(static_cast<uint8_t>(n.type));
    w.U16(n.fid);
    w.Bytes(n.access.begin(), n.access.end());
    w.U8(static_cast<uint8_t>(n.dfName.size()));
    w.Bytes(n.dfName.begin(), n.dfName.end());
    w.U16(n.sizeField);
    w.U16(static_cast<uint16_t>(n.extra.size()));
    w.Bytes(n.extra.begin(), n.extra.end());
    w.U32(static_cast<uint32_t>(n.content.size()));
    w.Bytes(n.content.begin(), n.content.end());
    w.U16(static_cast<uint16_t>(n.keys.size()));
    for (const auto& k : n.keys) {
        w.Bytes(k.header.begin(), k.header.end());
        w.U8(static_cast<uint8_t>(k.value.size()));
        w.Bytes(k.value.begin(), k.value.end());
    }
    if (IsKeyPairFile(n.type)) WriteKeyPair(w, n.keyPair);
    w.U16(static_cast<uint16_t>(n.children.size()));
    for (const auto& c : n.children) WriteNode(w, *c);
}

// Each child is owned by its parent's list and points back with a raw pointer. That pointer stays
// valid when the unique_ptr moves, because the node itself stays put on the heap.
bool ReadNode(Reader& r, int version, int depth, FileNode* parent, std::unique_ptr<FileNode>* out) {
    // Bounds the recursion; the root is depth 0.
    if (depth > kMaxDepth) return false;
    auto n = std::make_unique<FileNode>();
    n->parent = parent;
    uint8_t type, nameLen, valueLen;
    uint16_t extraLen, keyCount, childCount;
    uint32_t contentLen;
    if (!r.U8(&type) || !IsKnownFileType(type) || !r.U16(&n->fid)) return false;
    n->type = static_cast<FileType>(type);
    std::vector<uint8_t> access;
    if (!r.Bytes(kAccessLen, &access)) return false;
    std::copy(access.begin(), access.end(), n->access.begin());
    if (!r.U8(&nameLen) || nameLen > kMaxDfNameLen || !r.Bytes(nameLen, &n->dfName)) return false;
    if (!r.U16(&n->sizeField) || !r.U16(&extraLen) || !r.Bytes(extraLen, &n->extra)) return false;
    if (!r.U32(&contentLen) || !r.Bytes(contentLen, &n->content)) return false;
    // A transparent file must hold exactly sizeField bytes, and other types must hold none.
    if (n->type == FileType::kTransparent ? n->content.size() != n->sizeField : !n->content.empty()) return false;
    if (!r.U16(&keyCount) || (keyCount > 0 && n->type != FileType::kKeyFile)) return false;
    for (uint16_t i = 0; i < keyCount; ++i) {
        KeyObject k;
        SecureBytes header;
        if (!r.Bytes(kKeyObjectHeaderLen, &header) || !r.U8(&valueLen) || !r.Bytes(valueLen, &k.value)) return false;
        std::copy(header.begin(), header.end(), k.header.begin());
        n->keys.push_back(std::move(k));
    }
    // Version 1 files have no key-pair bytes here. Reading them anyway would take the child count
    // for a curve, so the key pair keeps its defaults.
    if (version >= 2 && IsKeyPairFile(n->type) && !ReadKeyPair(r, &n->keyPair)) return false;
    if (!r.U16(&childCount) || childCount > kMaxChildren || (childCount > 0 && !n->IsDf())) return false;
    for (uint16_t i = 0; i < childCount; ++i) {
        std::unique_ptr<FileNode> c;
        if (!ReadNode(r, version, depth + 1, n.get(), &c)) return false;
        // Siblings need distinct file identifiers. The test runs before the push, or the child
        // would find itself.
        if (n->Child(c->fid) != nullptr) return false;
        n->children.push_back(std::move(c));
    }
    *out = std::move(n);
    return true;
}

// write may accept only part of the data, so the loop continues from where it stopped.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool WriteStateFile(const std::string& path, const FileSystem& fs, const std::vector<uint8_t>& cardId) {
    Writer w;
    w.Bytes(std::begin(kMagic), std::end(kMagic));
    w.U8(fs.Mf() != nullptr ? 1 : 0);
    if (fs.Mf() != nullptr) WriteNode(w, *fs.Mf());
    w.U32(static_cast<uint32_t>(cardId.size()));
    w.Bytes(cardId.begin(), cardId.end());

    // Placed beside the target, so that rename stays within one directory and replaces the old
    // file in one step.
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    // The mode given to open applies only to a newly created file, so fchmod also restricts a
    // leftover temporary file before key data goes in. fsync comes before the rename, so the final
    // name is not given to data still unwritten.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, w.Out().data(), w.Out().size()) && fsync(fd) == 0;
    // close stands first so that it runs even when ok is already false.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// A file without an MF is valid and gives a null mf with true. On false neither output is touched.
bool ReadStateFile(const std::string& path, size_t capacity, std::unique_ptr<FileNode>* mf,
                   std::vector<uint8_t>* cardId) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    SecureBytes buf;
    uint8_t chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        if (buf.size() > kMaxFileBytes) {
            ok = false;
            break;
        }
    }
    close(fd);
    // The chunk is a plain stack array that held file bytes, keys included, and SecureBytes does
    // not cover it. Both the normal and the failing loop exits reach this wipe.
    mbedtls_platform_zeroize(chunk, sizeof(chunk));
    if (!ok || buf.size() < sizeof(kMagic)) return false;
    int version;
    if (memcmp(buf.data(), kMagic, sizeof(kMagic)) == 0) {
        version = 2;
    } else if (memcmp(buf.data(), kMagicV1, sizeof(kMagicV1)) == 0) {
        version = 1;
    } else {
        return false;
    }

    Reader r(buf.data() + sizeof(kMagic), buf.size() - sizeof(kMagic));
    uint8_t hasMf;
    std::unique_ptr<FileNode> root;
    if (!r.U8(&hasMf) || hasMf > 1) return false;
    if (hasMf == 1 && (!ReadNode(r, version, 0, nullptr, &root) || root->fid != kMfFid || !root->IsDf())) return false;
    uint32_t idLen;
    std::vector<uint8_t> id;
    // Bytes left after the identifier make the file invalid.
    if (!r.U32(&idLen) || !r.Bytes(idLen, &id) || !r.AtEnd()) return false;
    if (root && root->TreeStorage() > capacity) return false;
    *mf = std::move(root);
    *cardId = std::move(id);
    return true;
}

}  // namespace vcard

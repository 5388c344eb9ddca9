// Key containers: named groups of a token's keys, each with a signature and
// an exchange block of private key, public key and certificate, matched by
// the public key they share.
#pragma once

#include "common/objects/obj.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Blocks of a container, by key-spec.
constexpr int kContainerKeySpecCount = 2;
constexpr int kKeySpecSignature = 0;
constexpr int kKeySpecExchange = 1;
// Key slots of a block.
constexpr int kContainerSlotCount = 3;
constexpr int kSlotPrivateKey = 0;
constexpr int kSlotPublicKey = 1;
constexpr int kSlotCertificate = 2;
// Key slots that have a recorded key file identifier.
constexpr int kContainerFidSlotCount = 2;
// The raw name: 40 UTF-16 units, of which the last stays zero.
constexpr size_t kContainerRawNameUnits = 40;
constexpr size_t kContainerNameMaxChars = kContainerRawNameUnits - 1;

// Keeps the low 16 bits of each of count characters.
void CopyWideToUtf16(uint16_t* out, const wchar_t* in, size_t count);
// Writes each of count units into the low 16 bits of a character whose
// other bits the caller has zeroed.
void CopyUtf16ToWide(const uint16_t* in, wchar_t* out, size_t count);

// The key slot of an object: 0 private and 1 public RSA or EC key, 2 X.509
// certificate; 5 for anything else; attribute read errors are returned.
CK_RV GetContainerSlot(const IObj* obj, int& slot);
// 1 when a private key may decrypt or a public key encrypt, else 0;
// 5 for a certificate, which has none.
CK_RV GetKeySpec(const IObj* obj, int slot, int& keySpec);
// The bytes keys and certificates are matched by: an RSA key's modulus, an
// EC key's point, the RSA modulus of a certificate (no leading zeros).
// 5 when the object has none.
CK_RV GetKeyIdentity(const IObj* obj, int slot, std::vector<uint8_t>& identity);

// A new random container name: 36 characters in the GUID text form.
std::wstring MakeContainerName();

struct ContainerBlock {
    // Key file identifiers read from the token's files for the private and
    // public key slots; 0 when none has been recorded.
    uint32_t recordedFids[kContainerFidSlotCount] = {0, 0};
    ObjPtr objects[kContainerSlotCount];
};

class ContainerRecord {
public:
    ContainerRecord();

    // Sets the name and its raw form, which keeps at most 39 characters.
    void SetName(const std::wstring& name);
    // Takes the name from raw units read from a file (up to the first 0).
    void SetRawName(const uint16_t* raw, size_t units);

    // Records fid; empties the slot when fid is 0 or its object's key file
    // identifier differs (the key file has been replaced).
    void SetKeyFid(uint32_t fid, int keySpec, int slot);
    // The key file identifier of the object in the slot; 0 for none.
    uint32_t GetKeyFid(int keySpec, int slot) const;
    bool HasRecordedFid(uint32_t fid) const;
    // True when neither block holds a private or public key.
    bool HasNoKeys() const;
    // Empties the first slot of block 0 holding this very object, else the
    // first of block 1; true when one was emptied.
    bool RemoveObject(const ObjPtr& obj);
    bool Holds(const ObjPtr& obj) const;

    std::wstring name;
    uint16_t rawName[kContainerRawNameUnits];
    uint8_t defaultFlag = 0;
    ContainerBlock blocks[kContainerKeySpecCount];
};

class IContainerManager {
public:
    virtual ~IContainerManager();
    // Brings the map in step with its backing store.
    virtual CK_RV Load() = 0;
    virtual CK_RV ListContainers(std::vector<uint32_t>& indexes) = 0;
    virtual CK_RV GetContainerName(uint32_t index, std::wstring& name) = 0;
    virtual CK_RV FindContainer(const std::wstring& name, int& index) = 0;
    // CKR_VENDOR_ALREADY_EXISTS with the existing index when the name is
    // taken; otherwise the lowest free index.
    virtual CK_RV CreateContainer(const std::wstring& name, unsigned& index) = 0;
    // The objects it held are not touched.
    virtual CK_RV DeleteContainer(uint32_t index) = 0;
    // Places the object; each pointer may be null.
    virtual CK_RV AddObject(const ObjPtr& obj, const unsigned* index, const int* keySpec,
                            const int* slot) = 0;
    // dropEmpty 1: a container left without keys is removed. Always 0.
    virtual CK_RV RemoveObject(const ObjPtr& obj, int dropEmpty) = 0;
    virtual CK_RV GetObject(uint32_t index, int keySpec, int slot, ObjPtr& obj) = 0;
    virtual CK_RV FindObject(const ObjPtr& obj, int* index, int* keySpec, int* slot) = 0;
    // The container of a key's counterpart (same modulus, other class).
    virtual bool FindCounterpartContainer(const ObjPtr& obj, int* index) = 0;
};

// The container map in memory, with the placement rules.
class ContMgrImpl : public IContainerManager {
public:
    ContMgrImpl() = default;
    ContMgrImpl(const ContMgrImpl&) = delete;
    ContMgrImpl& operator=(const ContMgrImpl&) = delete;

    CK_RV Load() override;
    CK_RV ListContainers(std::vector<uint32_t>& indexes) override;
    CK_RV GetContainerName(uint32_t index, std::wstring& name) override;
    CK_RV FindContainer(const std::wstring& name, int& index) override;
    CK_RV CreateContainer(const std::wstring& name, unsigned& index) override;
    CK_RV DeleteContainer(uint32_t index) override;
    CK_RV AddObject(const ObjPtr& obj, const unsigned* index, const int* keySpec,
                    const int* slot) override;
    CK_RV RemoveObject(const ObjPtr& obj, int dropEmpty) override;
    CK_RV GetObject(uint32_t index, int keySpec, int slot, ObjPtr& obj) override;
    CK_RV FindObject(const ObjPtr& obj, int* index, int* keySpec, int* slot) override;
    bool FindCounterpartContainer(const ObjPtr& obj, int* index) override;

    const std::map<uint32_t, ContainerRecord>& Containers() const { return containers_; }

protected:
    // The container whose recorded key file identifiers include fid.
    bool FindContainerByKeyFid(uint32_t fid, unsigned& index) const;
    // The first container with an object of this identity in a block whose
    // slot is still free.
    bool FindContainerByIdentity(const std::vector<uint8_t>& identity, int slot,
                                 unsigned& index, int& keySpec) const;

    std::map<uint32_t, ContainerRecord> containers_;
};

// A token whose card holds elementary files in memory, for tests of the
// storage layers: it counts the card commands and can be told to fail them.
#pragma once

#include "testing/fake_token.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace testing_support {

class FakeFileToken : public FakeToken {
public:
    struct Calls {
        int read = 0, update = 0, select = 0, create = 0, remove = 0;
        int Total() const { return read + update + select + create + remove; }
    };
    struct LastUpdate {
        uint16_t fid = 0;
        uint32_t offset = 0;
        std::vector<uint8_t> data;
    };

    std::map<uint16_t, std::vector<uint8_t>> files;
    Calls calls;
    LastUpdate lastUpdate;
    CK_RV failRead = CKR_OK;    // answered by every ReadBinary while not 0
    CK_RV failUpdate = CKR_OK;  // answered by every UpdateBinary while not 0
    CK_RV failCreate = CKR_OK;

    CK_RV ReadBinary(uint16_t fid, uint8_t* buf, uint32_t offset, uint32_t len) override {
        ++calls.read;
        if (failRead != CKR_OK) return failRead;
        const auto it = files.find(fid);
        if (it == files.end()) return CKR_DEVICE_ERROR;
        if (static_cast<uint64_t>(offset) + len > it->second.size()) return CKR_DEVICE_ERROR;
        if (len != 0) std::memcpy(buf, it->second.data() + offset, len);
        return CKR_OK;
    }
    CK_RV UpdateBinary(uint16_t fid, uint32_t offset, const uint8_t* data,
                       uint32_t len) override {
        ++calls.update;
        if (failUpdate != CKR_OK) return failUpdate;
        const auto it = files.find(fid);
        if (it == files.end()) return CKR_DEVICE_ERROR;
        if (static_cast<uint64_t>(offset) + len > it->second.size()) return CKR_DEVICE_MEMORY;
        if (len != 0) std::memcpy(it->second.data() + offset, data, len);
        lastUpdate = {fid, offset, std::vector<uint8_t>(data, data + len)};
        return CKR_OK;
    }
    CK_RV SelectFileWithSize(uint16_t fid, uint32_t* size) override {
        ++calls.select;
        const auto it = files.find(fid);
        if (it == files.end()) return CKR_DEVICE_ERROR;
        *size = static_cast<uint32_t>(it->second.size());
        return CKR_OK;
    }
    CK_RV CreateBinaryFile(uint16_t fid, uint16_t size, uint8_t ac0, uint8_t ac1,
                           uint8_t ac3) override {
        ++calls.create;
        if (failCreate != CKR_OK) return failCreate;
        if (files.count(fid) != 0) return CKR_DEVICE_ERROR;
        files[fid].assign(size, 0);
        lastAccess[0] = ac0;
        lastAccess[1] = ac1;
        lastAccess[2] = ac3;
        return CKR_OK;
    }
    CK_RV DeleteFile(uint16_t fid) override {
        ++calls.remove;
        // As the card layer answers: a file that is not there is gone.
        files.erase(fid);
        return CKR_OK;
    }

    uint8_t lastAccess[3] = {0, 0, 0};
};

}  // namespace testing_support

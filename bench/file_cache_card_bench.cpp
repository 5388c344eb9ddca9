// Reading a 3 KB logical file on a formatted virtual card: served from the
// shared file cache (no card command) against the same number of bytes read
// from a card file with READ BINARY. Run in a private IPC namespace:
//   testing/sandbox.sh build/bench/csp11_bench_card
#include "common/auth_manager.h"
#include "common/fs/file_system.h"
#include "common/token/hash_pin.h"
#include "common/token/module_settings.h"
#include "common/token/token_format.h"
#include "common/token/token_wren.h"
#include "reader/pcsc_dev.h"
#include "vcard/card.h"
#include "vcard/transport/pcsc_standin.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kReader = "Virtual Wren Reader 00";
constexpr const char* kUserPin = "123456";
constexpr const char* kSoPin = "87654321";
constexpr const char* kDir = "bench";
constexpr const char* kFile = "f3k";
constexpr uint32_t kFileSize = 3072;
// Names the card file that is read with ReadBinary; the logical file is reached by directory and
// file name instead.
constexpr uint16_t kCardFid = 0x4D01;
// Passed for all three access arguments of CreateBinaryFile.
constexpr uint8_t kAlways = 0x90;
constexpr uint16_t kPublicAcl = 0;

// A formatted plain card in the stand-in's reader, the user logged in, a
// 3 KB logical file and a 3 KB card file on it.
class Bed {
public:
    // The order matters: the reader must exist before the card goes in, and the card must be in
    // before the token is created on that reader. Failures are kept in ok_, which a benchmark has
    // to check before it uses the token.
    Bed() {
        // The final 0 leaves a settings path that is already in the environment untouched.
        setenv(kSettingsPathEnv, CSP11_SOURCE_DIR "/etc/CorvaneNexusCsp11_Wrenauto.conf", 0);
        vcard::pcsc_standin::Reset();
        card_ = std::make_shared<vcard::Card>(vcard::CardSettings::ForProfile("plain"));
        vcard::pcsc_standin::AddReader(kReader);
        vcard::pcsc_standin::InsertCard(kReader, card_);
        const Bytes atr = card_->Atr();
        token_.reset(CreateTokenForDevice(new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0)));
        // Prepare dereferences token_, so the null test has to come first.
        ok_ = token_ != nullptr && Prepare();
    }
    ~Bed() {
        token_.reset();
        vcard::pcsc_standin::Reset();
    }
    bool ok() const { return ok_; }
    IToken* token() { return token_.get(); }

private:
    // Formats the card, logs the user in, then creates both files with the same 3072 bytes of
    // 0x5C, so the two benchmarks read equal content. Returns false at the first step that fails,
    // leaving the later ones undone.
    bool Prepare() {
        FormatParams params;
        // Fields not set below reach InitToken as zero.
        std::memset(&params, 0, sizeof(params));
        SetFormatParamsTexts(&params, "Bench token", kSoPin, kUserPin);
        params.soMaxTries = 3;
        params.userMaxTries = 5;
        if (token_->InitToken(&params) != CKR_OK) return false;
        // Login is given the hashed PIN, whereas the format parameters above take the PIN as text.
        const SecureBytes pin = HashPin(reinterpret_cast<const uint8_t*>(kUserPin),
                                        static_cast<uint32_t>(std::strlen(kUserPin)));
        IAuthManager* auth = token_->GetAuthManager();
        uint32_t userPin = 0;
        if (auth == nullptr || auth->GetPinId(CKU_USER, &userPin) != CKR_OK ||
            auth->Login(userPin, pin.data(), static_cast<uint32_t>(pin.size())) != CKR_OK) {
            return false;
        }
        IFileSystem* fs = token_->GetFileSystem();
        uint32_t counter = 0;
        const Bytes data(kFileSize, 0x5C);
        // Each step relies on the one before: the directory holds the file, and the file must
        // exist before it is written. The card file is likewise created before UpdateBinary fills
        // it.
        return fs != nullptr && fs->CreateDir(kDir, kPublicAcl, &counter) == CKR_OK &&
               fs->CreateFile(kDir, kFile, kFileSize, kFileSize, kPublicAcl, &counter) ==
                   CKR_OK &&
               fs->WriteFile(kDir, kFile, 0, data.data(), kFileSize, &counter) == CKR_OK &&
               token_->CreateBinaryFile(kCardFid, kFileSize, kAlways, kAlways, kAlways) ==
                   CKR_OK &&
               token_->UpdateBinary(kCardFid, 0, data.data(), kFileSize) == CKR_OK;
    }

    // Declared before token_, so it is destroyed after it.
    std::shared_ptr<vcard::Card> card_;
    std::unique_ptr<IToken> token_;
    bool ok_ = false;
};

// Reads the whole logical file through the file system object on every iteration. The bed is built
// before the loop, so formatting and login are not timed.
void BM_CachedLogicalFileRead(benchmark::State& state) {
    Bed bed;
    if (!bed.ok()) {
        state.SkipWithError("test bed set-up failed");
        return;
    }
    IFileSystem* fs = bed.token()->GetFileSystem();
    Bytes out;
    uint32_t counter = 0;
    for (auto _ : state) {
        if (fs->ReadFile(kDir, kFile, 0, out, &counter) != CKR_OK) {
            state.SkipWithError("read failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Gives a throughput figure: 1000 iterations count as 3,072,000 bytes.
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_CachedLogicalFileRead)->Unit(benchmark::kMicrosecond);

void BM_CardFileRead(benchmark::State& state) {
    Bed bed;
    if (!bed.ok()) {
        state.SkipWithError("test bed set-up failed");
        return;
    }
    // Sized in advance because ReadBinary gets a bare pointer and a length.
    Bytes out(kFileSize);
    for (auto _ : state) {
        if (bed.token()->ReadBinary(kCardFid, out.data(), 0, kFileSize) != CKR_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
// Same unit as the logical read, so the two results compare directly.
BENCHMARK(BM_CardFileRead)->Unit(benchmark::kMicrosecond);

}  // namespace

// Object writes that meet a card fault while another holder of the token
// keeps the shared file cache: the virtual card answers one command with an
// error, or resets right after running it, for every command of
// "create X, create Y, destroy X, rewrite Y at another size, destroy Y".
// Afterwards every holder (the writer, the other one, a new one while the
// cache is kept, and a new one over the card alone) sees the same objects,
// each acknowledged write stands, no destroyed object comes back, and no
// directory record names a card file that is missing. The holders are token
// objects of this process, each with its own cache mapping and store, as
// other processes would have them: the virtual card lives in the process,
// and a forked child would hold a copy of it, not the card.
#include "common/fs/file_system_wren.h"
#include "common/obj_mgr_with_store.h"
#include "common/objects/obj_attr.h"
#include "common/test/token_vcard_fixture.h"
#include "common/token/token_format.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vcardtoken {
namespace {

using Kind = vcard::TestKnobs::FaultPlan::Kind;

constexpr const char* kUserPin = "123456";
constexpr const char* kSoPin = "87654321";
// The object states a step can leave: absent, or the value's length.
constexpr size_t kAbsent = 0;
constexpr size_t kFirstSize = 300;
constexpr size_t kRewriteSize = 600;
constexpr uint16_t kSwMemoryFailure = 0x6581;
// More commands than the whole sequence sends.
constexpr uint32_t kMaxCommands = 300;

// One user of the token: its token object over the card and the object
// manager a slot keeps over the token's store.
struct Holder {
    std::unique_ptr<CTokenWren> token;
    std::unique_ptr<ObjMgrWithStore> objects;
};

Holder Attach(const vcard::Card& card) {
    Holder h;
    const std::vector<uint8_t> atr = card.Atr();
    auto* device = new pcsc_dev_t(kReader, atr.data(), atr.size(), 0, 0);
    h.token.reset(new CTokenWren());
    if (!h.token->AttachDevice(device)) {
        delete device;
        h.token.reset();
        return h;
    }
    h.objects.reset(new ObjMgrWithStore(kTokenHandleCounterStart, kReader, h.token->GetStore()));
    return h;
}

std::string LabelOf(const ObjPtr& obj) {
    std::vector<uint8_t> label;
    if (GetAttrBytes(obj.get(), CKA_LABEL, label) != CKR_OK) return std::string();
    return std::string(label.begin(), label.end());
}

// label -> value lengths of the objects of that label, as the holder sees
// them after bringing its list in step.
using View = std::map<std::string, std::multiset<size_t>>;

CK_RV ViewOf(Holder& h, View* view) {
    view->clear();
    const CK_RV rv = h.objects->SyncObjects(nullptr, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    std::vector<ObjPtr> all;
    h.objects->ListObjects(all);
    for (const ObjPtr& obj : all) {
        std::vector<uint8_t> value;
        (void)GetAttrBytes(obj.get(), CKA_VALUE, value);
        (*view)[LabelOf(obj)].insert(value.size());
    }
    return CKR_OK;
}

std::string Show(const View& view) {
    std::ostringstream out;
    for (const auto& v : view) {
        out << v.first << ":";
        for (size_t len : v.second) out << " " << len;
        out << "; ";
    }
    return out.str();
}

// The one object of that label in the writer's list, after a sync as the
// slot makes before each call; NULL when there is none.
ObjPtr Find(Holder& h, const std::string& label) {
    if (h.objects->SyncObjects(nullptr, nullptr, nullptr) != CKR_OK) return nullptr;
    std::vector<ObjPtr> all;
    h.objects->ListObjects(all);
    for (const ObjPtr& obj : all) {
        if (LabelOf(obj) == label) return obj;
    }
    return nullptr;
}

ObjPtr DataObject(const std::string& label, size_t size) {
    const CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    std::vector<uint8_t> value(size, 0x11);
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof(cls)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_VALUE, value.data(), value.size()},
    };
    return CreateObjFromTemplate(t, sizeof(t) / sizeof(t[0]));
}

// A step of the sequence: what it does to the writer's objects, and the
// state it leaves its object in when it succeeds.
struct Step {
    const char* name;
    const char* label;
    size_t after;
};
const Step kSteps[] = {
    {"create X", "X", kFirstSize},
    {"create Y", "Y", kFirstSize},
    {"destroy X", "X", kAbsent},
    {"rewrite Y", "Y", kRewriteSize},
    {"destroy Y", "Y", kAbsent},
};

CK_RV RunStep(Holder& h, const Step& step) {
    if (std::strncmp(step.name, "create", 6) == 0) {
        if (h.objects->SyncObjects(nullptr, nullptr, nullptr) != CKR_OK) return CKR_GENERAL_ERROR;
        ObjPtr obj = DataObject(step.label, step.after);
        if (!obj) return CKR_GENERAL_ERROR;
        return h.objects->AddObject(obj);
    }
    ObjPtr obj = Find(h, step.label);
    if (!obj) return CKR_OBJECT_HANDLE_INVALID;
    if (step.after == kAbsent) return h.objects->RemoveObject(obj);
    const std::vector<uint8_t> value(step.after, 0x22);
    if (SetAttrBytes(obj.get(), CKA_VALUE, value) != CKR_OK) return CKR_GENERAL_ERROR;
    return h.objects->UpdateObject(obj);
}

struct Fault {
    const char* name;
    Kind kind;
    uint16_t statusWord;
};

class RewriteFaults : public TokenOnVirtualCard {
protected:
    void SetUp() override {
        TokenOnVirtualCard::SetUp();
        markCard_ = false;
        CTokenWren* token = Insert<CTokenWren>("aes");
        ASSERT_NE(token, nullptr);
        FormatParams p;
        std::memset(&p, 0, sizeof(p));
        SetFormatParamsTexts(&p, "Rewrites", kSoPin, kUserPin);
        p.soMaxTries = 3;
        p.userMaxTries = 5;
        ASSERT_EQ(CKR_OK, token->InitToken(&p));
        token_.reset();
        statePath_ = ::testing::TempDir() + "rewrite_faults_" + std::to_string(getpid());
        ASSERT_TRUE(card_->SaveState(statePath_));
    }
    void TearDown() override {
        TokenOnVirtualCard::TearDown();
        if (!statePath_.empty()) unlink(statePath_.c_str());
    }

    // The formatted card afresh in the reader.
    std::shared_ptr<vcard::Card> FreshCard() {
        standin::Reset();
        auto card = std::make_shared<vcard::Card>(card_->Settings());
        if (!card->LoadState(statePath_)) return nullptr;
        standin::AddReader(kReader);
        if (!standin::InsertCard(kReader, card)) return nullptr;
        return card;
    }

    // One round with the fault at command n; false once the sequence sent
    // fewer than n commands. Failures name the round.
    bool Round(const Fault& fault, uint32_t n, size_t* broken) {
        const std::string round = std::string(fault.name) + " at command " + std::to_string(n);
        SCOPED_TRACE(round);
        std::shared_ptr<vcard::Card> card = FreshCard();
        EXPECT_NE(card, nullptr);
        if (!card) return false;
        const size_t partsBefore = ::testing::UnitTest::GetInstance()
                                       ->current_test_info()
                                       ->result()
                                       ->total_part_count();

        Holder writer = Attach(*card);
        Holder other = Attach(*card);
        EXPECT_TRUE(writer.token && other.token);
        if (!writer.token || !other.token) return false;
        const std::vector<uint8_t> pin = PinValue(kUserPin);
        IAuthManager* auth = writer.token->GetAuthManager();
        EXPECT_EQ(CKR_OK, auth->Login(USER_PIN_ID, pin.data(), static_cast<uint32_t>(pin.size())));
        View view;
        EXPECT_EQ(CKR_OK, ViewOf(writer, &view));
        EXPECT_EQ(CKR_OK, ViewOf(other, &view));

        // What each object may be after the sequence: a step that failed
        // may have taken effect or not.
        std::map<std::string, std::set<size_t>> allowed = {{"X", {kAbsent}}, {"Y", {kAbsent}}};
        card->Knobs().fault = {fault.kind, n, fault.statusWord};
        std::string outcome;
        for (const Step& step : kSteps) {
            const CK_RV rv = RunStep(writer, step);
            std::set<size_t>& states = allowed[step.label];
            // A step whose object the writer does not hold changes nothing.
            if (rv != CKR_OBJECT_HANDLE_INVALID) {
                if (rv == CKR_OK) states.clear();
                states.insert(step.after);
            }
            outcome += std::string(step.name) + " " + std::to_string(rv) + ", ";
        }
        const bool fired = card->Knobs().fault.kind == Kind::kNone;
        card->Knobs().fault = {};
        SCOPED_TRACE(outcome);

        auto check = [&](Holder& h, const char* who) {
            View v;
            const CK_RV rv = ViewOf(h, &v);
            EXPECT_EQ(CKR_OK, rv) << who;
            for (const auto& a : allowed) {
                const std::multiset<size_t>& seen = v[a.first];
                EXPECT_LE(seen.size(), 1u) << who << ": " << a.first << " doubled";
                const size_t state = seen.empty() ? kAbsent : *seen.begin();
                EXPECT_EQ(1u, a.second.count(state))
                    << who << ": " << a.first << " in a state no call left (" << Show(v) << ")";
            }
            return v;
        };
        const View byWriter = check(writer, "the writer");
        const View byOther = check(other, "the other holder");
        EXPECT_EQ(Show(byWriter), Show(byOther));
        {
            Holder fresh = Attach(*card);
            const View byFresh = check(fresh, "a new holder beside the cache");
            EXPECT_EQ(Show(byWriter), Show(byFresh));
        }
        writer = Holder();
        other = Holder();
        {
            Holder last = Attach(*card);
            const View byLast = check(last, "a new holder over the card alone");
            EXPECT_EQ(Show(byWriter), Show(byLast));
            // Every file record names a card file.
            std::vector<uint8_t> dir(kFsRecordCount * kDirRecordBytes);
            EXPECT_EQ(CKR_OK, last.token->ReadBinary(DIR_FILE_FID, dir.data(), 0,
                                                     static_cast<uint32_t>(dir.size())));
            const std::vector<uint16_t> ids = card->FileIds();
            const std::set<uint16_t> onCard(ids.begin(), ids.end());
            for (uint32_t i = 0; i < kFsRecordCount; ++i) {
                const DirRecord r = DecodeDirRecord(dir.data() + i * kDirRecordBytes);
                if (r.fid == INVALID_FID || r.fid == DIRECTORY_FID || r.fid == NO_STORAGE_FID) {
                    continue;
                }
                EXPECT_EQ(1u, onCard.count(r.fid))
                    << "record " << i << " (" << DirRecordName(r.fname, kFsFileNameMax)
                    << ") names the missing card file " << std::hex << r.fid;
            }
        }
        const size_t partsAfter = ::testing::UnitTest::GetInstance()
                                      ->current_test_info()
                                      ->result()
                                      ->total_part_count();
        if (partsAfter != partsBefore) ++*broken;
        return fired;
    }

    // Every command of the sequence in turn; the rounds that broke.
    size_t Sweep(const Fault& fault) {
        size_t broken = 0;
        uint32_t n = 1;
        while (n < kMaxCommands && Round(fault, n, &broken)) ++n;
        std::printf("%s: %zu of %u rounds broken\n", fault.name, broken, n);
        EXPECT_GT(n, 20u) << "the sequence sends more commands than that";
        return broken;
    }

    std::string statePath_;
};

TEST_F(RewriteFaults, AnErrorAtAnyCommandKeepsEveryHolderInStep) {
    REQUIRE_IPC_SANDBOX();
    EXPECT_EQ(0u, Sweep({"error 6581", Kind::kStatusAt, kSwMemoryFailure}));
}

TEST_F(RewriteFaults, AResetAfterAnyCommandKeepsEveryHolderInStep) {
    REQUIRE_IPC_SANDBOX();
    EXPECT_EQ(0u, Sweep({"reset", Kind::kResetAfter, 0}));
}

}  // namespace
}  // namespace vcardtoken

// A sync reads every object file but parses only those whose change counter
// moved. Two processes' worth of layers over one card make random changes
// and look at each other's; the same script run against stores that parse
// every file must give the same reports and leave the same objects.
#include "common/obj_store/test/store_bench.h"

#include "common/result_codes.h"
#include "testing/ipc_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace store_test;

// The store as built, counting the files whose parse it skipped.
class SkippingStore : public CStoreWren {
public:
    using CStoreWren::CStoreWren;
    mutable int skipped = 0;

protected:
    bool NeedsParse(const StoreEntry& entry, uint32_t counter) const override {
        const bool parse = CStoreWren::NeedsParse(entry, counter);
        if (!parse) ++skipped;
        return parse;
    }
};

// The reference: every listed file is parsed, as a sync did before.
class ParsingStore : public CStoreWren {
public:
    using CStoreWren::CStoreWren;

protected:
    bool NeedsParse(const StoreEntry&, uint32_t) const override { return true; }
};

int SkippedOf(const SkippingStore& s) { return s.skipped; }
int SkippedOf(const ParsingStore&) { return 0; }

// One process: its cache, file system, store and the objects its object
// manager holds, with the handles it gave them.
template <class StoreT>
struct Process {
    Process(StoreCard& card, const std::string& tokenId, uint32_t firstHandle)
        : cache(&card, tokenId),
          fs(&cache, &card, DIR_FILE_FID, tokenId),
          store(&fs, &card, tokenId),
          next(firstHandle) {}

    // Asks for the other process's changes and notes them in the log.
    void Look(std::ostringstream& log) {
        std::vector<ObjPtr> added, removed, changed;
        log << "look " << store.GetChanges(held, added, removed, changed);
        for (const ObjPtr& o : removed) {
            log << " -" << o->GetHandle();
            held.erase(std::find(held.begin(), held.end(), o));
        }
        for (const ObjPtr& o : changed) log << " ~" << o->GetHandle() << ":" << Label(o);
        for (const ObjPtr& o : added) {
            o->SetHandle(next++);
            held.push_back(o);
            log << " +" << o->GetHandle() << ":" << Label(o);
        }
        log << "\n";
    }

    CFileCacheShm cache;
    CFileSystemWren fs;
    StoreT store;
    uint32_t next;
    std::vector<ObjPtr> held;
};

std::string RandomLabel(std::mt19937& rng) {
    std::uniform_int_distribution<int> len(1, 14), ch('a', 'z');
    std::string s(static_cast<size_t>(len(rng)), 'x');
    for (char& c : s) c = static_cast<char>(ch(rng));
    return s;
}

// Runs the script of a seed on a fresh card; the log of every answer and
// report, and the objects each process holds at the end.
template <class StoreT>
std::string RunScript(unsigned seed, const std::string& tokenId, int* skipped) {
    StoreCard card;
    FormatStoreCard(card);
    Process<StoreT> a(card, tokenId, 1);
    Process<StoreT> b(card, tokenId, 1000);
    std::mt19937 rng(seed);
    std::ostringstream log;
    constexpr int kSteps = 160;
    constexpr size_t kMaxObjects = 24;
    for (int step = 0; step < kSteps; ++step) {
        Process<StoreT>& p = (rng() % 2 == 0) ? a : b;
        const char* who = &p == &a ? "A" : "B";
        const unsigned op = rng() % 10;
        if (op < 3 && p.held.size() < kMaxObjects) {
            ObjPtr o = DataObj(RandomLabel(rng), p.next++);
            log << who << " store " << p.store.StoreObj(o) << "\n";
            p.held.push_back(o);
        } else if (op < 5 && !p.held.empty()) {
            ObjPtr o = p.held[rng() % p.held.size()];
            // Half the time a label of the same length: the file is written
            // in place; otherwise it changes size.
            std::string label = rng() % 2 == 0 ? std::string(Label(o).size(), 'q') : RandomLabel(rng);
            if (label == Label(o)) label += "z";
            o->SetAttribute(CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()));
            log << who << " relabel " << o->GetHandle() << " " << p.store.StoreObj(o) << "\n";
        } else if (op < 6 && !p.held.empty()) {
            const size_t i = rng() % p.held.size();
            log << who << " delete " << p.held[i]->GetHandle() << " "
                << p.store.DeleteObj(p.held[i]) << "\n";
            p.held.erase(p.held.begin() + static_cast<long>(i));
        } else if (op < 9) {
            log << who << " ";
            p.Look(log);
        } else {
            // A reload rebuilds the shared cache from the card: every
            // counter starts again from 0.
            log << who << " reload " << p.store.Sync(1) << "\n";
        }
    }
    for (Process<StoreT>* p : {&a, &b}) {
        p->Look(log);
        for (const ObjPtr& o : p->held) {
            Bytes file;
            log << o->GetHandle() << " " << SerializeObjFile(*o, file) << " " << file.size()
                << " " << Label(o) << "\n";
        }
    }
    if (skipped != nullptr) *skipped = SkippedOf(a.store) + SkippedOf(b.store);
    return log.str();
}

TEST(StoreSync, SkippingUnchangedFilesEndsAsParsingEveryFile) {
    REQUIRE_IPC_SANDBOX();
    for (unsigned seed : {1u, 7u, 42u, 2024u, 31337u}) {
        int skipped = 0;
        const std::string built =
            RunScript<SkippingStore>(seed, "sync-skip-" + std::to_string(seed), &skipped);
        const std::string reference =
            RunScript<ParsingStore>(seed, "sync-parse-" + std::to_string(seed), nullptr);
        EXPECT_EQ(reference, built) << "seed " << seed;
        // The script does reach the files whose parse is skipped.
        EXPECT_GT(skipped, 0) << "seed " << seed;
    }
}

}  // namespace

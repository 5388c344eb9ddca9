/*
 * Runs the manager inside the test process over a fake PKCS#11 module and drives it without a
 * running event loop. SetUp gives each test a fresh temporary folder, two fake slots and handlers
 * that record message boxes and the exit status. Start then runs the program's start-up and hooks
 * an event counter onto the slot tree. A test changes the fake, and PumpUntil delivers the queued
 * events until the counter or another condition is reached. TearDown stops the threads before it
 * destroys the frame, and resets the fake and the seams last.
 */
#include "mgr_ui/test/ui_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <wx/evtloop.h>

#include "mgr/mgr_pkcs11.h"
#include "mgr/mgr_seams.h"
#include "mgr/mgr_slot_mgr.h"
#include "mgr_ui/app.h"
#include "mgr_ui/main_frame.h"
#include "mgr_ui/slot_event.h"
#include "mgr_ui/slot_tree.h"
#include "mgr_ui/timeout_thread.h"

namespace mgr_ui_test {

namespace {

// Bounds each wait, so a lost event ends in a failed condition and not in a hang.
constexpr auto kPumpBound = std::chrono::seconds(10);
constexpr auto kPumpStep = std::chrono::milliseconds(5);

void AddLines(const wxTreeCtrl* tree, const wxTreeItemId& item, int depth, std::vector<std::string>& out) {
    out.push_back(std::string(2 * depth, ' ') + std::string(tree->GetItemText(item).utf8_str()));
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(item, cookie); c.IsOk(); c = tree->GetNextChild(item, cookie)) {
        AddLines(tree, c, depth + 1, out);
    }
}

// Depth first from the item itself, comparing the whole text. When several items carry the same
// text, the topmost is returned; without a match the result is an item whose IsOk() is false.
wxTreeItemId Find(const wxTreeCtrl* tree, const wxTreeItemId& item, const std::string& text) {
    if (std::string(tree->GetItemText(item).utf8_str()) == text) {
        return item;
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(item, cookie); c.IsOk(); c = tree->GetNextChild(item, cookie)) {
        const wxTreeItemId found = Find(tree, c, text);
        if (found.IsOk()) {
            return found;
        }
    }
    return wxTreeItemId();
}

}  // namespace

// The token's fields are filled even when withToken is false, so an empty slot already carries the
// description of its token.
fake_p11::Slot MakeSlot(CK_SLOT_ID id, bool withToken) {
    fake_p11::Slot s;
    s.id = id;
    s.tokenPresent = withToken;
    // PKCS#11 text fields have a fixed width and are padded with blanks, without a terminating
    // null.
    fake_p11::SetPadded(s.info.slotDescription, "VL SLOT " + std::to_string(id));
    fake_p11::SetPadded(s.info.manufacturerID, "Maker Inc");
    s.info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    s.info.hardwareVersion = {1, 0};
    s.info.firmwareVersion = {2, 5};
    CK_TOKEN_INFO& t = s.token.info;
    fake_p11::SetPadded(t.label, "Token " + std::to_string(id));
    fake_p11::SetPadded(t.manufacturerID, "Token Maker");
    fake_p11::SetPadded(t.model, "Model W");
    fake_p11::SetPadded(t.serialNumber, "123456789012");
    fake_p11::SetPadded(t.utcTime, "");
    t.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    t.ulMaxPinLen = 16;
    t.ulMinPinLen = 4;
    s.token.userPin = "1234";
    return s;
}

void ManagerTest::SetUp() {
    ASSERT_NE(nullptr, loader_.state());
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/mgr_ui_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    fake_p11::Reset(Fake());
    fake_p11::AddSlot(Fake(), MakeSlot(1, true));
    fake_p11::AddSlot(Fake(), MakeSlot(2, false));
    GetMgr_SlotMgr()->Finalize();
    // Reset first, then set: the other way round, the reset could undo the paths and handlers
    // installed below.
    mgr::ResetSeams();
    mgr::SetModulePath(FAKE_P11_PATH);
    mgr::SetSettingsDir(dir_ + "/settings/");
    mgr::SetLockDir(dir_ + "/run/");
    mgr::SetLanguageDir(std::string(CSP11_SOURCE_DIR) + "/share/source/multilang/lang/");
    // Every box is answered with wxOK at once. The handlers capture this fixture, so they must not
    // outlive it; TearDown resets the seams.
    mgr::SetMessageBoxHandler([this](const mgr::MessageBoxRequest& r) {
        messages_.push_back(std::string(r.text.utf8_str()));
        return wxOK;
    });
    mgr::SetExitHandler([this](int status) { exitStatus_ = status; });
}

void ManagerTest::TearDown() {
    EXPECT_TRUE(StopTimeOutThreads(std::chrono::seconds(10)));
    CMgr_SlotMgr* model = GetMgr_SlotMgr();
    if (!model->monitorStopped) {
        // The flag goes up before the waits are cancelled, so a monitor woken by the cancel
        // already finds the stop request.
        model->stopMonitor = true;
        fake_p11::CancelWaits(Fake());
        PumpUntil([model] { return model->monitorStopped.load(); });
        // Lowered again so that the request does not carry over to a monitor started later on this
        // model.
        model->stopMonitor = false;
    }
    if (wxMainFrame* frame = Frame()) {
        // Destroy only schedules a top-level window for deletion. With no event loop running, the
        // ProcessIdle call below does the deleting, after the application's pointers to the frame
        // are cleared.
        frame->Destroy();
        wxGetApp().mainFrame = nullptr;
        wxGetApp().SetTopWindow(nullptr);
        wxGetApp().ProcessIdle();
    }
    fake_p11::Reset(Fake());
    mgr::ResetSeams();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool ManagerTest::Start() {
    if (!wxGetApp().OnInit()) {
        return false;
    }
    // Counts the slot events the tree has handled (the tree's own handler
    // runs right after, in the same dispatch).
    Tree()->Bind(wxEVT_MY_CUSTOM_ON_SLOTEVENT, [this](wxCommandEvent& event) {
        ++eventsHandled_;
        // Without Skip the event would end here and the tree's own handler would not run.
        event.Skip();
    });
    return true;
}

wxMainFrame* ManagerTest::Frame() const { return wxGetApp().mainFrame; }

wxSlotTree* ManagerTest::Tree() const { return Frame() == nullptr ? nullptr : Frame()->slotTree; }

std::string ManagerTest::SettingsFile() const { return dir_ + "/settings/KvlMgr.cfg"; }

// Checks pred before the clock, so a condition that already holds returns true without handling
// any event. As pred is tested only between rounds of dispatch, a counted slot event has also
// passed through the tree's handler by then.
bool ManagerTest::PumpUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kPumpBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        wxGetApp().ProcessPendingEvents();
        std::this_thread::sleep_for(kPumpStep);
    }
    return true;
}

// A failed assertion here returns from this helper only; the calling test runs on, marked as
// failed.
void ManagerTest::WaitForTreeEvents(int target) {
    ASSERT_TRUE(PumpUntil([this, target] { return eventsHandled_ >= target; }))
        << "the tree got " << eventsHandled_ << " slot events, expected " << target;
}

void ManagerTest::InsertCard(CK_SLOT_ID id) {
    // With 3 events handled so far, the wait ends at 4. The count does not tell slots apart, so an
    // event still pending from earlier counts too.
    const int target = eventsHandled_ + 1;
    // The token changes before the event is pushed, so whoever reacts to the event finds the new
    // state.
    fake_p11::InsertToken(Fake(), id);
    fake_p11::PushSlotEvent(Fake(), id);
    WaitForTreeEvents(target);
}

void ManagerTest::RemoveCard(CK_SLOT_ID id) {
    const int target = eventsHandled_ + 1;
    fake_p11::RemoveToken(Fake(), id);
    fake_p11::PushSlotEvent(Fake(), id);
    WaitForTreeEvents(target);
}

std::vector<std::string> ManagerTest::TreeLines() const {
    std::vector<std::string> lines;
    if (Tree() != nullptr && Tree()->GetRootItem().IsOk()) {
        AddLines(Tree(), Tree()->GetRootItem(), 0, lines);
    }
    return lines;
}

// Needs a started manager: unlike TreeLines, it uses the tree without checking for null.
wxTreeItemId ManagerTest::FindItem(const std::string& text) const {
    return Find(Tree(), Tree()->GetRootItem(), text);
}

void ManagerTest::SavePng(wxWindow* window, const std::string& name) {
    window->Raise();
    window->Refresh();
    // The tests run without the program's event loop: a loop of their own
    // lets the windows map, lay out and draw before the picture is taken.
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        // 40 rounds with a 5 ms pause give the windows at least 200 ms.
        for (int i = 0; i < 40; ++i) {
            loop.YieldFor(wxEVT_CATEGORY_ALL);
            std::this_thread::sleep_for(kPumpStep);
        }
    }
    const wxRect rect = window->GetScreenRect();
    std::filesystem::create_directories(MGR_UI_PNG_DIR);
    const std::string path = std::string(MGR_UI_PNG_DIR) + "/" + name + ".png";
    const std::string command = std::string(MGR_SCREEN_PNG) + " '" + path + "' " + std::to_string(rect.GetX()) + " " +
                                std::to_string(rect.GetY()) + " " + std::to_string(rect.GetWidth()) + " " +
                                std::to_string(rect.GetHeight());
    EXPECT_EQ(0, std::system(command.c_str())) << command;
}

}  // namespace mgr_ui_test

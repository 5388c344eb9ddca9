// The registration table: one line per embedded layout, in start-up order.
// A window that brings a layout adds its registration function here.
#include "mgr_ui/layouts.h"

#include "mgr_ui/about_dlg.h"
#include "mgr_ui/change_pin_dlg.h"
#include "mgr_ui/change_token_name_dlg.h"
#include "mgr_ui/data_mgr_panel.h"
#include "mgr_ui/import_cert_dlg.h"
#include "mgr_ui/init_token_dlg.h"
#include "mgr_ui/login_dlg.h"
#include "mgr_ui/select_language_dlg.h"
#include "mgr_ui/set_login_timer_dlg.h"
#include "mgr_ui/slot_info_panel.h"
#include "mgr_ui/slots_info_panel.h"
#include "mgr_ui/token_info_panel.h"
#include "mgr_ui/unlock_token_dlg.h"
#include "mgr_ui/view_value_dlg.h"

namespace {

using RegisterFn = void (*)();

const RegisterFn kLayoutRegistrations[] = {
    InitLoginDialog,
    InitChangeUserPinDialog,
    InitChangeSOPinDialog,
    InitChangeTokenNameDialog,
    InitUnlockTokenDialog,
    InitITokenDialog,
    InitDataMgrPanel,
    TokenInfoMgrPanel,
    SlotsInfoMgrPanel,
    SlotInfoMgrPanel,
    InitImportCertDialog,
    InitViewValueDialog,
    InitAboutDialog,
    InitSetLoginTimer,
    InitSelectLanguage,
};

}  // namespace

void RegisterAllLayouts() {
    for (RegisterFn registration : kLayoutRegistrations) {
        registration();
    }
}

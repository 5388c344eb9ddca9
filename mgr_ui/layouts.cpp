#include "mgr_ui/layouts.h"

#include <memory>
#include <set>
#include <string>

#include <wx/filesys.h>
#include <wx/toplevel.h>
#include <wx/fs_mem.h>
#include <wx/xrc/xmlres.h>

namespace {

const char kFolder[] = "XRC_resource/";
const char kProbeName[] = "XRC_resource/dummy_file";
const char kProbeText[] = "dummy one";

// Installs the memory file-system handler unless one already serves files.
void EnsureMemoryFileSystem() {
    wxMemoryFSHandler::AddFile(kProbeName, wxString(kProbeText));
    wxFileSystem fs;
    std::unique_ptr<wxFSFile> probe(fs.OpenFile(wxString("memory:") + kProbeName));
    const bool served = probe != nullptr;
    probe.reset();
    wxMemoryFSHandler::RemoveFile(kProbeName);
    if (!served) {
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
    }
}

}  // namespace

void AddEmbeddedFile(const char* name, const unsigned char* data, size_t size, const char* mimeType) {
    // A second start-up in one process (tests) finds the file in place.
    static std::set<std::string> added;
    if (!added.insert(name).second) {
        return;
    }
    EnsureMemoryFileSystem();
    wxMemoryFSHandler::AddFileWithMimeType(wxString(kFolder) + name, data, size, mimeType);
}

bool RegisterEmbeddedLayout(const char* name, const unsigned char* data, size_t size) {
    AddEmbeddedFile(name, data, size, "text/xml");
    static std::set<std::string> loaded;
    if (loaded.count(name) != 0) {
        return true;
    }
    const wxString url = wxString("memory:") + kFolder + name;
    if (!wxXmlResource::Get()->Load(url)) {
        return false;
    }
    loaded.insert(name);
    return true;
}

void KeepClientSize(wxTopLevelWindow* window) {
    // An explicit client size also tells the toolkit not to trade it for
    // the frame's decorations later.
    window->SetClientSize(window->GetClientSize());
}

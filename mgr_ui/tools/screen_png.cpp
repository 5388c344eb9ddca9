// Saves the whole X screen as a PNG:  mgr-screen-png <out.png>
// Used to keep a picture of the manager when it runs on a private X server.
#include <cstdio>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    wxImage::AddHandler(new wxPNGHandler);
    int ok = 1;
    {
        wxScreenDC screen;
        const wxSize size = screen.GetSize();
        wxBitmap bitmap(size.GetWidth(), size.GetHeight());
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, size.GetWidth(), size.GetHeight(), &screen, 0, 0);
        memory.SelectObject(wxNullBitmap);
        ok = bitmap.ConvertToImage().SaveFile(argv[1], wxBITMAP_TYPE_PNG) ? 0 : 1;
    }
    wxEntryCleanup();
    return ok;
}

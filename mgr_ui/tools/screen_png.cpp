// Saves the X screen, or a rectangle of it, as a PNG:
//   mgr-screen-png <out.png> [x y width height]
// Used to keep pictures of the manager's windows on a private X server (a
// separate process sees what the server shows, not a toolkit's cache).
#include <cstdio>
#include <cstdlib>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        fprintf(stderr, "usage: %s <out.png> [x y width height]\n", argv[0]);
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
        wxRect rect(wxPoint(0, 0), screen.GetSize());
        if (argc == 6) {
            rect = wxRect(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5])).Intersect(rect);
        }
        if (rect.IsEmpty()) {
            fprintf(stderr, "empty rectangle\n");
            wxEntryCleanup();
            return 1;
        }
        wxBitmap bitmap(rect.GetWidth(), rect.GetHeight());
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetX(), rect.GetY());
        memory.SelectObject(wxNullBitmap);
        ok = bitmap.ConvertToImage().SaveFile(argv[1], wxBITMAP_TYPE_PNG) ? 0 : 1;
    }
    wxEntryCleanup();
    return ok;
}

// The embedded layouts: each XRC_resource/<Name>.xrc is compiled into the
// program as kXrc_<Name> and registered once at start-up in the toolkit's
// in-memory file system, from where the resource system loads it; windows
// then load it by its root object's name.
#ifndef MGR_UI_LAYOUTS_H
#define MGR_UI_LAYOUTS_H

#include <cstddef>

class wxTopLevelWindow;

// Declares the byte array of an embedded layout file.
#define MGR_UI_EMBEDDED_LAYOUT(Name)              \
    extern const unsigned char kXrc_##Name[];     \
    extern const size_t kXrc_##Name##_size

// Adds one file below "XRC_resource/" in the memory file system (installing
// the memory handler first when the probe shows none).
void AddEmbeddedFile(const char* name, const unsigned char* data, size_t size, const char* mimeType);
// Adds a layout file and loads it into wxXmlResource::Get(); false when the
// resource system refuses it.
bool RegisterEmbeddedLayout(const char* name, const unsigned char* data, size_t size);

// Every layout of the program, registered in start-up order.
void RegisterAllLayouts();

// Keeps a window's client area at its laid-out size when it first shows.
// The window manager's frame size is learnt only then, and GTK would
// otherwise take it out of the client area, below what the content needs.
void KeepClientSize(wxTopLevelWindow* window);

#endif  // MGR_UI_LAYOUTS_H

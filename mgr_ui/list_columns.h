// Gives a report list its columns on the first call and only new headings
// on later ones (a language change), so the column count never grows.
#ifndef MGR_UI_LIST_COLUMNS_H
#define MGR_UI_LIST_COLUMNS_H

#include <wx/listctrl.h>

struct ListColumn {
    wxString heading;
    wxListColumnFormat format;
    int width;
};

template <size_t N>
void SetListColumns(wxListCtrl* list, const ListColumn (&columns)[N]) {
    if (list == nullptr) {
        return;
    }
    for (size_t i = 0; i < N; ++i) {
        const long col = static_cast<long>(i);
        if (col < list->GetColumnCount()) {
            wxListItem item;
            item.SetMask(wxLIST_MASK_TEXT);
            item.SetText(columns[i].heading);
            list->SetColumn(col, item);
        } else {
            list->InsertColumn(col, columns[i].heading, columns[i].format, columns[i].width);
        }
    }
}

#endif  // MGR_UI_LIST_COLUMNS_H

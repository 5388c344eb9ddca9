// Gives a report list its columns on the first call and only new headings
// on later ones (a language change), so the column count never grows; and
// sizes lists to what they hold, so that no text is cut off.
#ifndef MGR_UI_LIST_COLUMNS_H
#define MGR_UI_LIST_COLUMNS_H

#include <algorithm>

#include <wx/listctrl.h>
#include <wx/settings.h>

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

// Each column as wide as its widest heading or row text, never narrower
// than its layout width: a text that does not fit stays whole and the list
// scrolls sideways instead.
template <size_t N>
void FitListColumns(wxListCtrl* list, const ListColumn (&columns)[N]) {
    if (list == nullptr) {
        return;
    }
    for (size_t i = 0; i < N && static_cast<int>(i) < list->GetColumnCount(); ++i) {
        const int col = static_cast<int>(i);
        list->SetColumnWidth(col, wxLIST_AUTOSIZE_USEHEADER);
        if (list->GetColumnWidth(col) < columns[i].width) {
            list->SetColumnWidth(col, columns[i].width);
        }
    }
}

// The height at which the list shows every row without scrolling up and
// down, with room for a sideways scroll bar; never below minHeight.
inline int HeightForAllRows(wxListCtrl* list, int minHeight) {
    if (list == nullptr || list->GetItemCount() == 0) {
        return minHeight;
    }
    wxRect last;
    if (!list->GetItemRect(list->GetItemCount() - 1, last)) {
        return minHeight;
    }
    const int frame = list->GetSize().GetHeight() - list->GetClientSize().GetHeight();
    const int scrollBar = std::max(0, wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, list));
    return std::max(minHeight, last.GetBottom() + 1 + frame + scrollBar);
}

#endif  // MGR_UI_LIST_COLUMNS_H

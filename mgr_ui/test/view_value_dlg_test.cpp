/*
 * Tests the dialog that lists the attributes of a token object as rows and shows the value of a
 * chosen row as text. Each test puts objects into the fake, opens the panel and then builds the
 * dialog directly from a handle and a class. The checks cover which rows appear and in what order,
 * how values are written out, and how the space is shared when the dialog grows.
 */
#include <gtest/gtest.h>

#include <wx/dcclient.h>

#include "mgr_ui/main_frame.h"
#include "mgr_ui/test/object_fixture.h"
#include "mgr_ui/view_value_dlg.h"

namespace mgr_ui_test {
namespace {

class ViewValueDlgTest : public ObjectsTest {
protected:
    std::vector<std::string> Labels(const wxViewValueDlg& dialog) {
        std::vector<std::string> labels;
        for (long row = 0; row < dialog.FieldList()->GetItemCount(); ++row) {
            labels.push_back(std::string(dialog.FieldList()->GetItemText(row).utf8_str()));
        }
        return labels;
    }
    // Asks for no partial match, so "CKA_MODULUS" does not stop at "CKA_MODULUS_BITS". Gives
    // wxNOT_FOUND when no row has the label.
    long Row(const wxViewValueDlg& dialog, const std::string& label) {
        return dialog.FieldList()->FindItem(-1, wxString::FromUTF8(label));
    }
    // Sets just the handle and the class; the handle must be that of an object added to the fake
    // for its attributes to be found.
    MGR_P11_OBJ Obj(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS cls) {
        MGR_P11_OBJ o;
        o.handle = handle;
        o.objClass = cls;
        return o;
    }
};

TEST_F(ViewValueDlgTest, RowsPerObjectClass) {
    fake_p11::Object noKeyType = KeyObject(50, CKO_PRIVATE_KEY, {0x05});
    noKeyType.attributes.erase(CKA_KEY_TYPE);
    fake_p11::Object noContainer = CertObject(51, {0x06}, AliceCertDer());
    // One missing attribute empties the whole list: handle 51 expects 0 rows, not one fewer than
    // the 13 of handle 11.
    noContainer.attributes.erase(0x804B5653);
    AddObjects({
        DataObject(10, "data", Text("payload")),
        CertObject(11, {0x01}, AliceCertDer()),
        KeyObject(12, CKO_PUBLIC_KEY, {0x01}),
        KeyObject(13, CKO_PRIVATE_KEY, {0x01}),
        KeyObject(14, CKO_PUBLIC_KEY, {0x02}, CKK_EC),
        KeyObject(15, CKO_PRIVATE_KEY, {0x02}, CKK_EC),
        noKeyType,
        noContainer,
    });
    ASSERT_NE(nullptr, OpenPanel());

    struct Case {
        CK_OBJECT_HANDLE handle;
        CK_OBJECT_CLASS cls;
        const char* title;
        size_t rows;
        std::vector<std::string> top;  // the first rows, top down
    };
    // The key type picks the rows within a class. For a public key, two EC rows stand in place of
    // three RSA rows, hence 16 against 17; for a private key it is two for two, so both have 20.
    // The last case reuses handle 10 with class 5: the title and rows follow the class passed in,
    // not the stored object.
    const Case kCases[] = {
        {10, CKO_DATA, "Data", 7, {"CKA_VALUE", "CKA_APPLICATION", "CKA_LABEL"}},
        {11, CKO_CERTIFICATE, "Certificate", 13, {"PUBLIC KEY", "CKA_CONTAINER_NAME", "CKA_VALUE"}},
        {12, CKO_PUBLIC_KEY, "Public Key", 17, {"CKA_PUBLIC_EXPONENT", "CKA_MODULUS_BITS", "CKA_MODULUS"}},
        {13, CKO_PRIVATE_KEY, "Private Key", 20, {"CKA_PUBLIC_EXPONENT", "CKA_MODULUS", "CKA_NEVER_EXTRACTABLE"}},
        {14, CKO_PUBLIC_KEY, "Public Key", 16, {"CKA_EC_POINT", "CKA_ECDSA_PARAMS", "CKA_WRAP"}},
        {15, CKO_PRIVATE_KEY, "Private Key", 20, {"CKA_EC_POINT", "CKA_ECDSA_PARAMS", "CKA_NEVER_EXTRACTABLE"}},
        {50, CKO_PRIVATE_KEY, "Private Key", 0, {}},   // key type unreadable
        {51, CKO_CERTIFICATE, "Certificate", 0, {}},   // one attribute refused
        {10, 5, "Another Data", 0, {}},
    };
    for (const Case& c : kCases) {
        wxViewValueDlg dialog(1, Frame(), Obj(c.handle, c.cls));
        const std::vector<std::string> labels = Labels(dialog);
        EXPECT_EQ(c.title, dialog.GetTitle()) << c.handle;
        // Fatal on purpose: the loop below indexes labels by the expected rows and would run past
        // the end of a shorter list.
        ASSERT_EQ(c.rows, labels.size()) << c.handle;
        for (size_t i = 0; i < c.top.size(); ++i) {
            EXPECT_EQ(c.top[i], labels[i]) << c.handle << " row " << i;
        }
        // An empty list has no last element to read.
        if (c.rows != 0) {
            EXPECT_EQ("CKA_CLASS", labels.back()) << c.handle;
        }
    }
}

TEST_F(ViewValueDlgTest, BooleansAndDumps) {
    AddObjects({CertObject(11, {0x01}, AliceCertDer()), DataObject(10, "data", {})});
    ASSERT_NE(nullptr, OpenPanel());
    wxViewValueDlg dialog(1, Frame(), Obj(11, CKO_CERTIFICATE));
    wxListCtrl* list = dialog.FieldList();
    EXPECT_EQ("TRUE", list->GetItemText(Row(dialog, "CKA_TOKEN"), 1));
    EXPECT_EQ("FALSE", list->GetItemText(Row(dialog, "CKA_PRIVATE"), 1));
    EXPECT_EQ("", list->GetItemText(Row(dialog, "CKA_LABEL"), 1));

    dialog.ShowRow(Row(dialog, "PUBLIC KEY"));
    EXPECT_NE(wxNOT_FOUND, dialog.ValueText()->GetValue().Find("RSA (2048 bits)"));
    // A CK_ULONG class: 8 pairs, 24 blanks, the separator, 8 characters.
    dialog.ShowRow(Row(dialog, "CKA_CLASS"));
    // CKO_CERTIFICATE is 1, stored low byte first, so 01 leads. Each pair takes 3 columns: 8 pairs
    // fill 24, and 24 blanks pad the line to 48, the width of 16 pairs. Bytes that cannot be
    // printed show as dots.
    const std::string classDump = "01 00 00 00 00 00 00 00 " + std::string(24, ' ') + "  |  ........\r\n";
    EXPECT_EQ(classDump, std::string(dialog.ValueText()->GetValue().utf8_str()));

    // A value of no bytes must give no text at all, not a padded line with a separator.
    wxViewValueDlg empty(1, Frame(), Obj(10, CKO_DATA));
    empty.ShowRow(Row(empty, "CKA_VALUE"));
    EXPECT_TRUE(empty.ValueText()->GetValue().empty());

    SaveDialogPng(&dialog, "view_value_dialog");
}

TEST_F(ViewValueDlgTest, EnlargedDialogGivesTheListRoomAndTheDumpLinesUp) {
    AddObjects({CertObject(11, {0x01}, AliceCertDer())});
    ASSERT_NE(nullptr, OpenPanel());
    wxViewValueDlg dialog(1, Frame(), Obj(11, CKO_CERTIFICATE));
    // The padded columns of the dump line up only in a fixed-width font.
    EXPECT_TRUE(dialog.ValueText()->GetFont().IsFixedWidth());
    const wxFont font = dialog.ValueText()->GetFont();
    wxClientDC dc(dialog.ValueText());
    dc.SetFont(font);
    // Measures the font as drawn: eight narrow letters must be as wide as eight broad ones,
    // whatever the font says of itself.
    EXPECT_EQ(dc.GetTextExtent("iiiiiiii").GetWidth(), dc.GetTextExtent("WWWWWWWW").GetWidth());

    dialog.ShowRow(Row(dialog, "CKA_VALUE"));
    SaveDialogPng(&dialog, "view_value_dialog_dump");
    // Both heights are taken before the resize, as the baseline for the comparison below.
    const int listHeight = dialog.FieldList()->GetSize().GetHeight();
    const int textHeight = dialog.ValueText()->GetSize().GetHeight();
    dialog.SetSize(dialog.GetSize() + wxSize(0, 300));
    // Lays the controls out at once, so the new sizes can be read without waiting for a size
    // event.
    dialog.Layout();
    // Both share what the dialog gained; 13 rows no longer scroll in 150 px.
    EXPECT_GE(dialog.FieldList()->GetSize().GetHeight(), listHeight + 100);
    EXPECT_GE(dialog.ValueText()->GetSize().GetHeight(), textHeight + 100);
    SaveDialogPng(&dialog, "view_value_dialog_enlarged");
}

}  // namespace
}  // namespace mgr_ui_test

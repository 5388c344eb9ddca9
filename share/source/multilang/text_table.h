// The manager's text table: every text id and every control-name key the
// program looks up, each with its built-in English default. The shipped
// English language file holds exactly this table.
#ifndef KAVEL_MULTILANG_TEXT_TABLE_H
#define KAVEL_MULTILANG_TEXT_TABLE_H

#include <cstddef>
#include <string>

namespace kavel {

// X(name, id, English default)
#define KAVEL_TEXT_IDS(X)                                                                  \
    /* menus and main window */                                                           \
    X(MENU_FILE, 128, "&File")                                                             \
    X(MENU_VIEW, 129, "&View")                                                             \
    X(MENU_OPERATION, 130, "&Operation")                                                   \
    X(MENU_HELP, 131, "&Help")                                                             \
    X(CAPTION, 133, "Vellamore PKI Manager(User)")                                         \
    X(MENU_SELECT_LANGUAGE, 57666, "&Select Language")                                     \
    X(MENU_EXIT, 57665, "E&xit")                                                           \
    X(MENU_SLOT_INFO, 32789, "&Slot Info")                                                 \
    X(MENU_HIDE_EMPTY_SLOTS, 32790, "Hide &Empty Slots")                                   \
    X(MENU_SET_LOGIN_TIMER, 32777, "Set Login &Timer")                                     \
    X(MENU_LOGIN, 32771, "&Login")                                                         \
    X(MENU_CHANGE_USER_PIN, 32773, "Change User &Pin")                                     \
    X(MENU_CHANGE_TOKEN_NAME, 32772, "Change Token &Name")                                 \
    X(MENU_ABOUT, 57664, "&About Vellamore PKI Manager...")                                \
    X(NO_LANGUAGE_FILE, 5036, "Not find language file!")                                   \
    /* slot tree and slot panels */                                                       \
    X(SLOT_LIST, 10107, "Slot list")                                                       \
    X(DATA_MANAGEMENT, 10108, "Data management")                                           \
    X(CARD_NOT_FOUND, 10105, "<Card not found>")                                           \
    X(CARD_NOT_RECOGNIZED_SUFFIX, 10106, "<Card not recognized>")                          \
    X(SLOTS_INFORMATION, 10001, "Slots Infomation:")                                       \
    X(SLOT_DETAILS, 10000, "Slot detailed infomation:")                                    \
    X(DESCRIPTION, 10100, "Description")                                                   \
    X(CARD_STATUS, 10101, "Card Status")                                                   \
    X(MANUFACTURER, 10102, "Manufacturer")                                                 \
    X(TOKEN_READY, 10103, "Token is inserted and ready to use")                            \
    X(TOKEN_UNRECOGNIZED, 10104, "Token is inserted but cannot be recognized")             \
    X(FIELD, 10134, "Field")                                                               \
    X(VALUE, 10135, "Value")                                                               \
    X(FLAGS, 10109, "Flags")                                                               \
    X(SLOT_HW_VERSION, 10110, "Hardware Version")                                          \
    X(SLOT_FW_VERSION, 10111, "Firmware Version")                                          \
    /* token information panel */                                                         \
    X(TOKEN_NAME, 10112, "Token Name")                                                     \
    X(MODEL, 10113, "Model")                                                               \
    X(SERIAL_NUMBER, 10114, "Serial number")                                               \
    X(MAX_SESSIONS, 10115, "Max session number")                                           \
    X(MAX_RW_SESSIONS, 10117, "Max R/W session number")                                    \
    X(MAX_PIN_LEN, 10119, "Max PIN Length")                                                \
    X(MIN_PIN_LEN, 10120, "Min PIN Length")                                                \
    X(PUBLIC_SPACE, 10121, "Public space")                                                 \
    X(FREE_PUBLIC_SPACE, 10122, "Free public space")                                       \
    X(TOKEN_HW_VERSION, 10125, "Hardware Version")                                         \
    X(TOKEN_FW_VERSION, 10126, "Firmware Version")                                         \
    X(TOKEN_TIMER, 10127, "Token Timer")                                                   \
    X(NO_TIMER, 10128, "<No built-in timer>")                                              \
    X(TOKEN_SLOT_DETAILS, 10002, "Slot detailed infomation:")                              \
    X(TOKEN_DETAILS, 10003, "Token detailed infomation:")                                  \
    X(USER_PURVIEW, 10004, "User Purview:")                                                \
    X(SO_PURVIEW, 10008, "Secure Officer Purview:")                                        \
    X(BUTTON_LOGIN, 10005, "Login")                                                        \
    X(BUTTON_CHANGE_USER_PIN, 10006, "Change User PIN")                                    \
    X(BUTTON_CHANGE_TOKEN_NAME, 10007, "Change Token Name")                                \
    X(BUTTON_CHANGE_SO_PIN, 10009, "Change SO PIN")                                        \
    X(BUTTON_UNLOCK_TOKEN, 10010, "Unlock Token")                                          \
    X(BUTTON_INIT_TOKEN, 10011, "Initialize Token")                                        \
    X(CHANGE_USER_PIN_DONE, 814, "Change User PIN successfully!")                          \
    X(CHANGE_SO_PIN_DONE, 834, "Change SO PIN successfully!")                              \
    X(CHANGE_TOKEN_NAME_DONE, 823, "Change token name successfully!")                      \
    X(UNLOCK_TOKEN_DONE, 844, "Unlock token successfully!")                                \
    X(INIT_TOKEN_DONE, 855, "Inistialize token successfully!")                             \
    /* token dialogs and PIN errors */                                                    \
    X(TOKEN_REMOVED, 5020, "Token is removed!")                                            \
    X(PIN_LEN_RANGE, 802, "The PIN is too long")                                           \
    X(SO_PIN_LEN_RANGE, 836, "SO PIN is too long!")                                        \
    X(USER_PIN_BLOCKED, 801, "Token is blocked by User PIN.")                              \
    X(SO_PIN_BLOCKED, 835, "Token is blocked by SO PIN!")                                  \
    X(CARD_NOT_RECOGNIZED, 10129, "Card not recognized")                                   \
    X(USER_PIN_LOCKED, 803, "Wrong PIN!\n\n The token is blocked.")                        \
    X(SO_PIN_LOCKED, 837, "Wrong SO PIN\n\nYour token is blocked by SO PIN!")              \
    X(USER_PIN_FINAL_TRY, 804,                                                             \
      "Wrong PIN\n\nThis is the LAST PIN attempt, if the PIN is still wrong, the token "  \
      "will be blocked.")                                                                  \
    X(SO_PIN_FINAL_TRY, 838,                                                               \
      "Wrong SO PIN\n\n This is the LAST SO PIN attempt, if the PIN is still wrong, the "  \
      "token will be blocked.")                                                            \
    X(WRONG_SO_PIN, 839, "Wrong SO PIN!")                                                  \
    X(CHANGE_USER_PIN_FAILED, 813, "Change User PIN failed!")                              \
    X(CHANGE_SO_PIN_FAILED, 833, "Change SO PIN failed!")                                  \
    X(UNLOCK_TOKEN_FAILED, 843, "Unblock token failed!")                                   \
    X(INIT_TOKEN_FAILED, 854, "Initialize token failed!")                                  \
    X(CHANGE_TOKEN_NAME_FAILED, 822, "Change Token name failed!")                          \
    X(SET_LOGIN_TIMEOUT_FAILED, 5037, "Set login timeout error!")                          \
    /* object manager panel */                                                            \
    X(YOUR_CERTIFICATES, 10150, "Your Certificates:")                                      \
    X(BUTTON_IMPORT, 10151, "Import")                                                      \
    X(BUTTON_EXPORT, 10152, "Export")                                                      \
    X(BUTTON_VIEW, 10153, "View")                                                          \
    X(BUTTON_DELETE, 10154, "Delete")                                                      \
    X(OBJ_CERTIFICATE, 10130, "Certificate")                                               \
    X(OBJ_PUBLIC_KEY, 10131, "PublicKey")                                                  \
    X(OBJ_PRIVATE_KEY, 10132, "PrivateKey")                                                \
    X(OBJ_DATA, 10133, "Data")                                                             \
    X(EXPORT_TITLE, 873, "Select a path to export your certificate")                      \
    X(EXPORT_DONE, 871, "Export certificate successfully!")                                \
    X(CREATE_FILE_FAILED, 872, "Create file failed!")                                      \
    X(DELETE_CONFIRM, 1260, "Are you sure to delete it?")                                  \
    X(DELETE_DONE, 1261, "Delete data successfully!")                                      \
    X(DELETE_FAILED, 1262, "Deleted date failed!")                                         \
    X(NOT_LOGGED_IN, 5034, "Invalid session handle due to other operation.")               \
    X(LOGGED_OUT_MEANWHILE, 5038, "Invalid session handle due to other operation.")        \
    /* import */                                                                          \
    X(IMPORT_TITLE, 874, "Select your certificate file")                                   \
    X(LOGON_TIMEOUT, 5035, "Logon is timeout!")                                            \
    X(UNSUPPORTED_CERT_FILE, 5030, "Not supported certificate!")                           \
    X(WRONG_PASSWORD, 5025, "Wrong password!")                                             \
    X(NO_SPACE, 5026, "No enough space!")                                                  \
    X(FILE_NOT_FOUND, 5027, "File not found!")                                             \
    X(RSA_KEY_RANGE, 5031, "Only support %d-%d bit RSA key pair!")                         \
    X(UNSUPPORTED_CERT, 5032, "Not supported certificate!")                                \
    X(CERT_EXISTS, 5033, "The certificate already exists, cannot import!")                 \
    X(UNKNOWN_ERROR, 5015, "Unkown error!")                                                \
    /* object value dialog */                                                             \
    X(ATTR_TYPE, 10137, "Type")                                                            \
    X(ATTR_VALUE, 10136, "Value")

// X(control name, English default): titles and labels of the embedded
// layouts, and the label formats looked up by control name.
#define KAVEL_TEXT_KEYS(X)                                                                 \
    X("wxID_OK", "OK")                                                                     \
    X("wxID_CANCEL", "Cancel")                                                             \
    X("ID_DIALOG_ABOUT", "About Vellamore PKI Manager")                                    \
    X("wxID_ABOUT_V_STATIC", "Vellamore PKI Manager v1.0")                                 \
    X("ID_DIALOG_SELECT_LANGUAGE", "Select Language")                                      \
    X("wxID_STATIC_SELECT_LANGUAGE", "  Select  language  :")                              \
    X("wxID_SLOTS_STATIC", "Slots Infomation:")                                            \
    X("wxID_SLOT_STATIC", "Slot detailed infomation:")                                     \
    X("wxID_TOKEN_SLOT_STATIC", "Slot detailed infomation:")                               \
    X("wxID_TOKEN_STATIC", "Token detailed infomation:")                                   \
    X("wxID_STATIC_USER", "User Purview:")                                                 \
    X("wxID_STATIC_SO", "Secure Officer Purview:")                                         \
    X("ID_BUTTON_LOGIN", "Login")                                                          \
    X("ID_BUTTON_CHANGEUSERPIN", "Change User PIN")                                        \
    X("ID_BUTTON_CHANGETOKENNAME", "Change Token Name")                                    \
    X("ID_BUTTON_CHANGESOPIN", "Change SO PIN")                                            \
    X("ID_BUTTON_UNLOCKTOKEN", "Unlock Token")                                             \
    X("ID_BUTTON_INITTOKEN", "Initialize Token")                                           \
    X("ID_DIALOG_LOGIN", "Token Login")                                                    \
    X("wxID_LOGIN_PIN_STATIC", "Please input user PIN:")                                   \
    X("ID_DIALOG_CHANGEUSERPIN", "Change User PIN")                                        \
    X("wxID_CHUP_UP_STATIC", "Please input user PIN:")                                     \
    X("wxID_CHUP_NEW_STATIC", "Input new user PIN(%d to %d characters):")                  \
    X("wxID_CHUP_RE_STATIC", "Confirm new user PIN:")                                      \
    X("ID_DIALOG_CHANGESOPIN", "Change Secure Officer PIN")                                \
    X("wxID_CHSP_SP_STATIC", "Please input SO PIN:")                                       \
    X("wxID_CHSP_NEW_STATIC", "Input new SO PIN(%d to %d characters):")                    \
    X("wxID_CHSP_RE_STATIC", "Confirm new SO PIN:")                                        \
    X("ID_DIALOG_UNLOCKTOKEN", "Unlock Token")                                             \
    X("wxID_UNLOCK_SP_STATIC", "Please input SO PIN:")                                     \
    X("wxID_UNLOCK_NEW_UP_STATIC", "Input new user PIN(%d to %d characters):")             \
    X("wxID_UNLOCK_RE_UP_STATIC", "Confirm new user PIN:")                                 \
    X("ID_DIALOG_INITTOKEN", "Initialize Token")                                           \
    X("wxID_INIT_SP_STATIC", "Please input SO PIN:")                                       \
    X("wxID_INIT_NEW_UP_STATIC", "Input new user PIN(%d to %d characters):")               \
    X("wxID_INIT_RE_UP_STATIC", "Confirm new user PIN:")                                   \
    X("wxID_INIT_TN_STATIC", "Set token name(Max to 32 characters):")                      \
    X("ID_DIALOG_CHANGETOKENNAME", "Change Token Name")                                    \
    X("wxID_CHTN_CTN_STATIC", "Current Token Name:")                                       \
    X("wxID_CHTN_NEW_STATIC", "Set New Token Name(Max to 32 characters):")                 \
    X("ID_DIALOG_SETLOGINTIMER", "Set Login Timer")                                        \
    X("ID_CHECKBOX_SET_TIMEOUT", "Set login timeout")                                      \
    X("wxID_STATIC_SET_LOGIN_TIMER", "  Set login timeout  : ")                            \
    X("wxID_STATIC_TIMER_UNIT", "(1--36000 SEC)")                                          \
    X("wxID_CERT_STATIC", "Your Certificates:")                                            \
    X("ID_BUTTON_IMPORT", "Import")                                                        \
    X("ID_BUTTON_EXPORT", "Export")                                                        \
    X("ID_BUTTON_VIEW", "View")                                                            \
    X("ID_BUTTON_DELETE", "Delete")                                                        \
    X("ID_DIALOG_IMPORTCERT", "Import Certificate")                                        \
    X("wxID_IMC_PATH_STATIC", "Certificate Path:")                                         \
    X("ID_BUTTON_SELPATH", "...")                                                          \
    X("wxID_STATIC_PASSWORD", "Certificate Password:")                                     \
    X("ID_DIALOG_VIEWVALUE", "View Data")

// Named text ids: TXT_CAPTION is 133, and so on.
enum TextId : unsigned long {
// Uses two of the three columns of a row: the name is pasted onto TXT_ and the id becomes the
// value, while the English text is dropped here and picked up by the table in text_table.cpp. Both
// are generated from the same list, so a row added there gains its constant and its default
// together and the two cannot drift apart. The macro is undefined right after use, so its name
// stays free outside the enum.
#define KAVEL_TEXT_ID_ENUM(name, id, text) TXT_##name = id,
    // The row X(MENU_FILE, 128, "&File") expands to TXT_MENU_FILE = 128, followed by the comma
    // that separates it from the next one. Two rows with the same name fail to compile, but two
    // rows with the same id do not: both constants would be valid and the look-up would return the
    // text of the earlier row for either. The enum is unscoped with unsigned long beneath it, so a
    // constant can be passed straight to the functions that take an id. Changing an id also
    // changes the key under which the English language file lists the text.
    KAVEL_TEXT_IDS(KAVEL_TEXT_ID_ENUM)
#undef KAVEL_TEXT_ID_ENUM
};

// One row of the table: key is the id in decimal or the control name.
struct TextEntry {
    // For a numeric id this holds the digits only, such as "133", without sign, prefix or leading
    // zeros, because that is what std::to_string produces for the search. Control names are
    // compared exactly, including case, so "wxID_OK" and "wxId_Ok" are different keys. A control
    // name must not consist of digits alone, or it could meet an id in the same key space. It
    // points to a string literal, so it lives as long as the program and is never freed.
    const char* key;
    // The text as it is shown, with real line breaks; the escaped form exists only in the language
    // file. Some texts are formats: id 5031 and the key "wxID_CHUP_NEW_STATIC", for example, carry
    // two %d and have to go through the two-number formatting before display. A changed default
    // must keep those two conversions, since the default is what gets formatted when a translation
    // does not qualify. In menu texts an & marks the following letter as the mnemonic, as in
    // "E&xit".
    const char* text;
};

// Every row, the ids first, in the order above.
const TextEntry* TextTable();
// Number of rows, not bytes, counting both the ids and the control names. The table has no closing
// null row, so a loop over TextTable() must stop at this count: valid indexes run from 0 to
// TextTableSize() - 1. The count follows from the macro lists and needs no upkeep when a row is
// added.
size_t TextTableSize();

// The English default of an id or a key; "" for one the table lacks.
const char* DefaultText(unsigned long id);
// DefaultText goes through this function too: DefaultText(133) searches for "133", so an id given
// as text finds the same row. The search walks the whole table and compares complete keys, and
// with duplicate keys the earlier row hides the later one. The pointer returned refers to a string
// literal, so the caller may keep it without copying and must not free it. It is not null, even
// for an unknown key.
const char* DefaultTextForKey(const std::string& key);

// The table as an English language file (code page 1033).
std::string EnglishLanguageFile();

}  // namespace kavel

#endif  // KAVEL_MULTILANG_TEXT_TABLE_H

// Texts of numbers and PKCS#11 flag words as the information panels show
// them.
#ifndef MGR_UI_FLAG_TEXT_H
#define MGR_UI_FLAG_TEXT_H

#include <string>

#include <wx/string.h>

// "0x%08X" when hex, else the value as a signed 32-bit decimal (all bits
// set shows as -1).
wxString ULONG2String(unsigned long value, bool hex);

// "[0x........]" followed by the names of the set bits, " | " between them.
std::string ParseSlotFlagsText(unsigned long flags);
std::string ParseTokenFlagsText(unsigned long flags);

#endif  // MGR_UI_FLAG_TEXT_H

// The process-wide text table of the manager: a language file chosen by
// code page (1033 is English), looked up by numeric text id or by key,
// with the caller's built-in English default whenever no file is loaded or
// the file lacks the text. Texts are UTF-8 bytes whatever the locale.
#ifndef KAVEL_MULTILANG_MULTILANG_H
#define KAVEL_MULTILANG_MULTILANG_H

#include <string>

#include "share/source/multilang/inifile.h"

namespace kavel {

// Code page value meaning that none has been set.
constexpr unsigned long kNoCodePage = 0x1FFFFFFF;
constexpr unsigned long kEnglishCodePage = 1033;

class MultiLanguage {
public:
    MultiLanguage() = default;
    virtual ~MultiLanguage();
    MultiLanguage(const MultiLanguage&) = delete;
    MultiLanguage& operator=(const MultiLanguage&) = delete;

    void SetPath(const std::string& folder);
    void SetPrefix(const std::string& prefix) { m_strPrefix = prefix; }
    // Sets the code page, then loads <folder>/<prefix>_<code page>.lng.
    bool SetCodePage(unsigned long codePage);
    bool Load(const std::string& prefix, unsigned long codePage);
    bool Load(const std::string& path);
    bool LoadData(const char* text);
    // The automatic set-up run by the first lookup while nothing is loaded.
    bool Initialize();

    std::string GetString(const std::string& key, const std::string& dflt) const;
    std::string GetString(unsigned long id, const std::string& dflt) const;
    unsigned long GetNumber(const std::string& key, unsigned long dflt) const;
    unsigned long GetNumber(unsigned long id, unsigned long dflt) const;

    // The lookups of the flat interface (kavel::__ and kavel::___): run the
    // automatic set-up when needed, then answer the text or the default.
    std::string Text(unsigned long id, const char* dflt);
    std::string Text(const std::string& key, const char* dflt);
    // Runs the automatic set-up when nothing is loaded or initialised yet.
    void EnsureInitialized();

    unsigned long CodePage() const { return m_ulCodePage; }
    const std::string& LanguageName() const { return m_strLanguage; }
    const std::string& FontFaceName() const { return m_strFontFace; }
    unsigned long FontHeight() const { return m_ulFontHeight; }
    bool IsLoaded() const { return m_bLoaded; }

    bool _PostLoad();
    bool _UseSection(const std::string& name);

private:
    void ResetToDefaults();
    bool FinishLoad(bool parsed);

    IniFile m_iniFile;
    IniSection* m_pCurSection = nullptr;
    bool m_bUseDefault = true;
    bool m_bInitialized = false;
    bool m_bLoaded = false;
    std::string m_strPath;
    std::string m_strPrefix;
    unsigned long m_ulCodePage = kNoCodePage;
    std::string m_strLanguage = "English";
    unsigned long m_ulFontHeight = 8;
    std::string m_strFontFace = "Tahoma";
};

// Flat interface over the single instance.
MultiLanguage* ml_getInstance();
void ml_setPath(const std::string& folder);
void ml_setPrefix(const std::string& prefix);
bool ml_setCodePage(unsigned long codePage);
bool ml_load(const std::string& path);
bool ml_loadData(const char* text);
unsigned long ml_getCodePage();
std::string ml_getLanguageName();
std::string ml_getFontFaceName();
unsigned long ml_getFontHeight();

// Text by numeric id and by key, with the caller's English default.
std::string __(unsigned long id, const char* dflt);
std::string ___(const std::string& key, const char* dflt);

}  // namespace kavel

#endif  // KAVEL_MULTILANG_MULTILANG_H

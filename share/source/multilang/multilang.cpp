/*
 * Serves translated texts and language settings from one language file, falling back to the
 * caller's default text when none is loaded. The different loads all reset the state, parse into
 * m_iniFile and end in FinishLoad, where _PostLoad reads the settings section and then leaves the
 * strings section current for later lookups. Text and the ml_ getters first call
 * EnsureInitialized, which may trigger one automatic load, so path and prefix should be set before
 * them. The free functions at the end work on a single shared instance.
 */
#include "share/source/multilang/multilang.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace kavel {

namespace {

const char kSettingsSection[] = "settings";
const char kStringsSection[] = "strings";
const char kKeyCodePage[] = "CodePage";
const char kKeyLanguage[] = "Language";
const char kKeyFontFace[] = "FontFace";
const char kKeyFontHeight[] = "FontHeight";
const char kDefaultLanguage[] = "English";
const char kDefaultFontFace[] = "Tahoma";
constexpr unsigned long kDefaultFontHeight = 8;
// ReadNumber gives this same value for "-1", so a CodePage of -1 counts as missing and a
// FontHeight of -1 yields the default 8.
constexpr unsigned long kNumberAbsent = static_cast<unsigned long>(-1);
// The working folder the automatic set-up looks at is at most this long.
constexpr size_t kMaxWorkingFolder = 269;

// Reads a number the way atol does, without its overflow behaviour.
unsigned long ReadNumber(const std::string& text) {
    // strtoll sets errno only on failure, so an old ERANGE left in place would make a good number
    // look like an overflow. Text without leading digits reads as 0, and "12pt" as 12.
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return value < 0 ? static_cast<unsigned long>(LONG_MIN) : static_cast<unsigned long>(LONG_MAX);
    }
    return static_cast<unsigned long>(value);
}

// Has to build the same key as the id overloads of IniSection, because ids are turned into text
// here and looked up by string.
std::string IdKey(unsigned long id) { return std::to_string(static_cast<int>(id)); }

}  // namespace

MultiLanguage::~MultiLanguage() {
    m_bInitialized = true;
    m_bUseDefault = true;
    m_pCurSection = nullptr;
    m_iniFile.ClearUp();
}

void MultiLanguage::SetPath(const std::string& folder) { m_strPath = folder; }

bool MultiLanguage::SetCodePage(unsigned long codePage) {
    m_ulCodePage = codePage;
    // The argument picks the file name. Load first puts back the English page, and a successful
    // load then takes the page from the file's own CodePage entry, so after a failure CodePage is
    // English and not the one asked for.
    return Load(m_strPrefix, codePage);
}

// Has to run before m_iniFile is parsed again: parsing destroys the sections, and m_pCurSection
// would be left pointing at one of them.
void MultiLanguage::ResetToDefaults() {
    m_bLoaded = false;
    m_pCurSection = nullptr;
    m_ulCodePage = kEnglishCodePage;
    m_strLanguage = kDefaultLanguage;
    m_bUseDefault = true;
}

// codePage is passed by value for a reason: Initialize and others may hand in m_ulCodePage, which
// the reset overwrites before the name is built. Folder "lang", prefix "app" and page 1252 give
// "lang/app_1252.lng".
bool MultiLanguage::Load(const std::string& prefix, unsigned long codePage) {
    ResetToDefaults();
    if (m_strPath.empty()) {
        return false;
    }
    std::string path = m_strPath;
    if (path.back() != '\\') {
        path += '/';
    }
    path += prefix + "_" + std::to_string(codePage) + ".lng";
    return Load(path);
}

bool MultiLanguage::Load(const std::string& path) {
    ResetToDefaults();
    return FinishLoad(m_iniFile.Load(path));
}

bool MultiLanguage::LoadData(const char* text) {
    ResetToDefaults();
    const bool loaded = FinishLoad(m_iniFile.LoadFromText(text));
    if (loaded) {
        // Set only on success. A later failed load then does not start the automatic set-up,
        // whereas a failure here leaves that set-up still possible.
        m_bInitialized = true;
    }
    return loaded;
}

bool MultiLanguage::FinishLoad(bool parsed) {
    if (!parsed) {
        return false;
    }
    if (!_PostLoad()) {
        // _PostLoad may already have taken the page and language from a file that lacks the
        // strings section, so they are put back.
        ResetToDefaults();
        return false;
    }
    m_bUseDefault = false;
    m_bLoaded = true;
    return true;
}

bool MultiLanguage::_PostLoad() {
    // Raised before the outcome is known because _UseSection, GetString and GetNumber all refuse
    // to work while it is false; it is lowered again below on failure.
    m_bLoaded = true;
    bool ok = _UseSection(kSettingsSection);
    if (ok) {
        m_ulCodePage = GetNumber(kKeyCodePage, kNumberAbsent);
        // CodePage and Language are required and their absence rejects the file, while the font
        // entries have defaults.
        ok = m_ulCodePage != kNumberAbsent;
    }
    if (ok) {
        m_strLanguage = GetString(kKeyLanguage, kIniMissingKey);
        ok = m_strLanguage != kIniMissingKey;
    }
    if (ok) {
        m_strFontFace = GetString(kKeyFontFace, kIniMissingKey);
        if (m_strFontFace == kIniMissingKey) {
            m_strFontFace = kDefaultFontFace;
        }
        m_ulFontHeight = GetNumber(kKeyFontHeight, kNumberAbsent);
        if (m_ulFontHeight == kNumberAbsent) {
            m_ulFontHeight = kDefaultFontHeight;
        }
        // Must come last: the lookups above need the settings section, and those made after
        // loading need this one.
        ok = _UseSection(kStringsSection);
    }
    if (!ok) {
        m_bLoaded = false;
    }
    return ok;
}

bool MultiLanguage::_UseSection(const std::string& name) {
    if (!m_bLoaded) {
        return false;
    }
    IniSection* section = m_iniFile.GetSection(name);
    if (section == nullptr) {
        return false;
    }
    // Reached only when the section exists, so a failed switch leaves the current section as it
    // was.
    m_pCurSection = section;
    return true;
}

bool MultiLanguage::Initialize() {
    m_pCurSection = nullptr;
    m_bUseDefault = true;
    // Set before anything can fail, so an unsuccessful attempt counts as done and
    // EnsureInitialized does not repeat it for each text.
    m_bInitialized = true;
    if (m_strPath.empty() || m_strPrefix.empty()) {
        char cwd[kMaxWorkingFolder + 1] = {};
        // getcwd answers null when the folder does not fit the buffer; the empty text then
        // contains no separator and the set-up ends with false.
        const std::string folder = getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
        const size_t slash = folder.rfind('\\');
        if (slash == std::string::npos) {
            return false;
        }
        if (m_strPath.empty()) {
            m_strPath = folder.substr(0, slash);
        }
        if (m_strPrefix.empty()) {
            std::string name = folder.substr(slash + 1);
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos) {
                name.erase(dot);
            }
            m_strPrefix = name;
        }
    }
    // Tested again because a derived part can be empty: a folder name such as ".x" is cut at its
    // dot to nothing.
    if (!m_strPath.empty() && !m_strPrefix.empty() && m_ulCodePage != kNoCodePage) {
        return Load(m_strPrefix, m_ulCodePage);
    }
    return false;
}

void MultiLanguage::EnsureInitialized() {
    if (!m_bLoaded && !m_bInitialized) {
        Initialize();
    }
}

std::string MultiLanguage::GetString(const std::string& key, const std::string& dflt) const {
    if (!m_bLoaded) {
        return dflt;
    }
    // Holds because m_bLoaded stays true only after _UseSection has set a section, and
    // ResetToDefaults clears both together.
    assert(NULL != m_pCurSection);
    const std::string value = m_pCurSection->GetString(key);
    return value == kIniMissingKey ? dflt : value;
}

std::string MultiLanguage::GetString(unsigned long id, const std::string& dflt) const {
    return GetString(IdKey(id), dflt);
}

unsigned long MultiLanguage::GetNumber(const std::string& key, unsigned long dflt) const {
    if (!m_bLoaded) {
        return dflt;
    }
    // The marker is passed as default so that absence stays distinct from any number the entry may
    // hold.
    const std::string value = GetString(key, kIniMissingKey);
    return value == kIniMissingKey ? dflt : ReadNumber(value);
}

unsigned long MultiLanguage::GetNumber(unsigned long id, unsigned long dflt) const {
    return GetNumber(IdKey(id), dflt);
}

std::string MultiLanguage::Text(unsigned long id, const char* dflt) {
    return Text(IdKey(id), dflt);
}

std::string MultiLanguage::Text(const std::string& key, const char* dflt) {
    // Must precede the test of m_bUseDefault, which a successful automatic load turns off. A null
    // dflt is read as an empty text.
    EnsureInitialized();
    const std::string fallback = dflt != nullptr ? dflt : "";
    return m_bUseDefault ? fallback : GetString(key, fallback);
}

MultiLanguage* ml_getInstance() {
    // Built on the first call, so initialisers of other static objects can use it too. The
    // function keeps ownership; callers must not delete the pointer.
    static MultiLanguage instance;
    return &instance;
}

// Only stores the folder; a file already loaded stays in use until the next load.
void ml_setPath(const std::string& folder) { ml_getInstance()->SetPath(folder); }

void ml_setPrefix(const std::string& prefix) { ml_getInstance()->SetPrefix(prefix); }

bool ml_setCodePage(unsigned long codePage) { return ml_getInstance()->SetCodePage(codePage); }

bool ml_load(const std::string& path) { return ml_getInstance()->Load(path); }

bool ml_loadData(const char* text) { return ml_getInstance()->LoadData(text); }

unsigned long ml_getCodePage() {
    // This getter, like those below, can therefore read a file on its first use.
    ml_getInstance()->EnsureInitialized();
    return ml_getInstance()->CodePage();
}

std::string ml_getLanguageName() {
    ml_getInstance()->EnsureInitialized();
    return ml_getInstance()->LanguageName();
}

std::string ml_getFontFaceName() {
    ml_getInstance()->EnsureInitialized();
    return ml_getInstance()->FontFaceName();
}

unsigned long ml_getFontHeight() {
    ml_getInstance()->EnsureInitialized();
    return ml_getInstance()->FontHeight();
}

std::string __(unsigned long id, const char* dflt) { return ml_getInstance()->Text(id, dflt); }

std::string ___(const std::string& key, const char* dflt) { return ml_getInstance()->Text(key, dflt); }

}  // namespace kavel

/*
 * Parses INI text into sections of key/value entries, answers lookups and writes the set back as
 * text. A load takes the whole text into memory; ParseAll cuts it into lines, and _ProcessLine
 * applies what _ParseLine finds, with the pointer to the open section handed on from line to line.
 * One refused line stops the parse and fails the load. The map in IniFile owns the sections, so a
 * pointer from GetSection or CreateSection lasts until ClearUp, which each new parse also runs.
 */
#include "share/source/multilang/inifile.h"

#include <cstdio>

namespace kavel {

// Callers detect absence by comparing the returned value with this text, so an entry holding
// exactly this text counts as missing.
const char* const kIniMissingKey = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";
const char* const kIniBlanks = " \t\r";

namespace {

// Placeholder that keeps an escaped backslash apart while the escapes run.
const char kEscapePlaceholder[] = "\x01";

// Large ids become negative keys: with a 32-bit int, 4294967295 looks up "-1". Ids and named keys
// share one map, so id 5 and the key "5" are the same entry.
std::string IdKey(unsigned long id) {
    // Ids are written the way "%d" prints them.
    return std::to_string(static_cast<int>(id));
}

// Applies the value escapes: \r, \n and \t become their control
// characters, a doubled backslash becomes one, and a doubled backslash
// before r, n or t stays a backslash followed by that letter.
void ApplyEscapes(std::string& value) {
    const struct {
        const char* escaped;
        const char* doubled;
        const char* plain;
    } kEscapes[] = {
        {"\\r", "\\\\r", "\r"},
        {"\\n", "\\\\n", "\n"},
        {"\\t", "\\\\t", "\t"},
    };
    // The doubled form has to be hidden first, or its second backslash and the letter would be
    // taken for an escape. The text a\\nb becomes a, placeholder, b, comes back as a\\nb, and the
    // last step leaves a\nb with a literal backslash; a plain a\nb gets a real line feed instead.
    for (const auto& e : kEscapes) {
        ReplaceString(value, e.doubled, kEscapePlaceholder);
        ReplaceString(value, e.escaped, e.plain);
        ReplaceString(value, kEscapePlaceholder, e.doubled);
    }
    // Runs last, since shortening the pairs earlier would turn \\n into \n and then into a line
    // feed. ReplaceString searches again from the start, so longer runs shrink too: four
    // backslashes end as one.
    ReplaceString(value, "\\\\", "\\");
}

// Appends formatted output at *written within buffer/size and advances it.
void Emit(char* buffer, size_t size, int& written, const std::string& text) {
    if (buffer != nullptr && static_cast<size_t>(written) < size) {
        snprintf(buffer + written, size - static_cast<size_t>(written), "%s", text.c_str());
    }
    // Advances by the full length even when the text was cut or the buffer is null, so the total
    // is the length needed; once it reaches size, the test above keeps further text out.
    written += static_cast<int>(text.size());
}

}  // namespace

void RemoveSpaceChar(std::string& text, int flags) {
    const size_t first = text.find_first_not_of(kIniBlanks);
    if (first == std::string::npos) {
        return;
    }
    // Trimming the end first keeps the index in first valid, as nothing before the last non-blank
    // character is removed. The early return ensures that such a character exists.
    if ((flags & kTrimEnd) != 0) {
        text.erase(text.find_last_not_of(kIniBlanks) + 1);
    }
    if ((flags & kTrimStart) != 0) {
        text.erase(0, first);
    }
}

int ReplaceString(std::string& text, const std::string& search, const std::string& replacement) {
    if (text.empty()) {
        return 0;
    }
    if (search.empty()) {
        return -1;
    }
    if (replacement.find(search) != std::string::npos) {
        size_t pos = 0;
        while ((pos = text.find(search, pos)) != std::string::npos) {
            text.replace(pos, search.size(), replacement);
            pos += replacement.size();
        }
        return -1;
    }
    size_t pos;
    // Removing "ab" from "aabb" leaves "ab" after the first round, which the restarted search
    // finds and removes as well.
    while ((pos = text.find(search)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
    }
    return -1;
}

IniSection::IniSection(const std::string& name) : name_(name) {}

std::string IniSection::GetString(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? std::string(kIniMissingKey) : it->second;
}

std::string IniSection::GetString(unsigned long id) const { return GetString(IdKey(id)); }

bool IniSection::AddKeyValue(const std::string& key, const std::string& value) {
    // emplace leaves an existing entry untouched and answers false, which _ProcessLine passes on,
    // so a key repeated within a section fails the load.
    return entries_.emplace(key, value).second;
}

bool IniSection::AddKeyValue(unsigned long id, const std::string& value) {
    return AddKeyValue(IdKey(id), value);
}

bool IniSection::SetString(const std::string& key, const std::string& value) {
    // Without the erase, AddKeyValue would refuse the existing key and keep the old value.
    entries_.erase(key);
    return AddKeyValue(key, value);
}

int IniSection::Output(char* buffer, size_t size) const {
    int written = 0;
    for (const auto& entry : entries_) {
        Emit(buffer, size, written, entry.first + "=" + entry.second + "\r\n");
    }
    return written;
}

bool IniFile::Load(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::string content;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        content.append(chunk, got);
    }
    // A path that opens but cannot be read (a folder) is no file either.
    const bool readable = ferror(file) == 0;
    fclose(file);
    // A read error skips ParseAll and with it ClearUp, so the previous sections survive.
    return readable && ParseAll(content);
}

bool IniFile::LoadFromText(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    return ParseAll(text);
}

bool IniFile::ParseAll(const std::string& content) {
    ClearUp();
    // Stays null until the first header, which is how an entry placed before any section is
    // refused.
    IniSection* current = nullptr;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            // The last line may lack a line feed; start then becomes size + 1 and the loop ends.
            end = content.size();
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && !_ProcessLine(line, current)) {
            return false;
        }
    }
    return true;
}

IniSection* IniFile::GetSection(const std::string& name) const {
    const auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : it->second.get();
}

IniSection* IniFile::CreateSection(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    // A new name first gets an empty pointer, filled at once below. A repeated header finds its
    // earlier section, so its entries are added there and must not repeat a key from the first
    // block.
    auto& slot = sections_[name];
    if (!slot) {
        slot = std::make_unique<IniSection>(name);
    }
    return slot.get();
}

void IniFile::ClearUp() { sections_.clear(); }

int IniFile::Output(char* buffer, size_t size) const {
    if (sections_.empty()) {
        return 0;
    }
    int written = 0;
    for (const auto& section : sections_) {
        Emit(buffer, size, written, "[" + section.first + "]\r\n");
        // The section treats the rest of the buffer as its own. When no room is left, null and 0
        // make it count without writing.
        const int entries = section.second->Output(
            buffer == nullptr || static_cast<size_t>(written) >= size ? nullptr : buffer + written,
            buffer == nullptr || static_cast<size_t>(written) >= size ? 0 : size - static_cast<size_t>(written));
        written += entries;
    }
    // The extra one is for the terminating NUL: section "a" with k=v takes 5 + 5 characters and
    // answers 11, the size to allocate after a first call with a null buffer.
    return written + 1;
}

IniFile::LineKind IniFile::_ParseLine(const std::string& line, std::string& nameOrKey, std::string& value) {
    std::string copy = line;
    RemoveSpaceChar(copy, kTrimStart);
    if (!copy.empty() && (copy[0] == ';' || copy[0] == '#')) {
        return kLineComment;
    }
    if (!copy.empty() && copy[0] == '[') {
        // A header without a closing bracket names no section, which fails
        // the load like an empty name.
        const size_t close = copy.rfind(']');
        // The last bracket ends the name: "[a]b] x" gives "a]b" and the rest is dropped. "[]"
        // gives an empty name, which CreateSection refuses.
        nameOrKey = close == std::string::npos ? std::string() : copy.substr(1, close - 1);
        return kLineSection;
    }
    const size_t eq = copy.find('=');
    if (eq == std::string::npos) {
        // Lines made only of blanks end here too, since trimming leaves them unchanged;
        // _ProcessLine accepts and ignores them.
        return kLineOther;
    }
    // The first equals sign splits the line and only the key is trimmed: "k = a=b" gives key "k"
    // and value " a=b".
    nameOrKey = copy.substr(0, eq);
    RemoveSpaceChar(nameOrKey, kTrimBoth);
    value = copy.substr(eq + 1);
    ApplyEscapes(value);
    return kLineEntry;
}

bool IniFile::_ProcessLine(const std::string& line, IniSection*& current) {
    if (line.empty()) {
        return true;
    }
    std::string nameOrKey;
    std::string value;
    switch (_ParseLine(line, nameOrKey, value)) {
    case kLineSection: {
        IniSection* section = CreateSection(nameOrKey);
        if (section == nullptr) {
            return false;
        }
        current = section;
        return true;
    }
    case kLineEntry:
        // An entry needs a section to go into.
        return current != nullptr && current->AddKeyValue(nameOrKey, value);
    default:
        return true;
    }
}

}  // namespace kavel

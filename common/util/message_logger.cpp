/*
 * Writes log lines, hex dumps and function traces to the console. The Log methods build a line
 * from process and thread id, level tag, indentation and text, cut it to a fixed size and pass it
 * to Output, which adds the time and picks the stream. Output holds the logger's mutex while
 * writing, so callers must not hold it. MessageLoggerFuncInOut takes a depth from a counter shared
 * by all threads and builds its entry and exit lines as text.
 */
#include "common/util/message_logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

#include "common/util/convert.h"
#include "common/util/thread_mutex.h"

namespace {

// Terminal escape sequences: bold yellow on red, and back to normal.
constexpr char kErrorColourOn[] = "\x1b[1;33;41m";
constexpr char kColourOff[] = "\x1b[0m";
constexpr char kTimeFormat[] = "%Y-%m-%d %H:%M:%S ";
constexpr size_t kTimeChars = 32;
constexpr int kBlanksPerLevel = 4;
constexpr char kNullText[] = "NULL";
constexpr char kDefaultFuncName[] = "Function_Name_Not_Define";

// Hex-dump line layout.
constexpr int32_t kDumpBytesPerLine = 16;
// The columns depend on each other: 16 bytes of three characters each, starting at column 4, end
// before column 52, which leaves room for the colon at 54 and the text from 56. More bytes per
// line would run into both.
constexpr size_t kDumpLineChars = 270;
constexpr size_t kDumpHexColumn = 4;
constexpr size_t kDumpColonColumn = 54;
constexpr size_t kDumpTextColumn = 56;
constexpr int kDumpSeparatorAfter = 8;
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The pthread handle as a number, which on Linux is not the thread id that system tools show.
unsigned long ThreadId() { return static_cast<unsigned long>(pthread_self()); }

const char* LevelTag(uint64_t level) {
    if (level == MessageLogger::kLevelError) return "ERR: ";
    if (level == MessageLogger::kLevelWarning) return "WRN: ";
    return "";
}

// 4 blanks per level, no more than fits a narrow line.
std::string Indent(int depth) {
    if (depth <= 0) return std::string();
    // The depth is widened before multiplying, so a huge depth is capped instead of overflowing an
    // int. Depth 3 gives 12 blanks.
    const size_t blanks = std::min(static_cast<size_t>(depth) * kBlanksPerLevel,
                                   MessageLogger::kNarrowLineChars - 1);
    return std::string(blanks, ' ');
}

// Cuts a narrow line to what its buffer holds.
void Bound(std::string& line) {
    if (line.size() > MessageLogger::kNarrowLineChars - 1) line.resize(MessageLogger::kNarrowLineChars - 1);
}

// Formats into a bounded wide buffer; a text that does not fit is cut.
std::wstring FormatWide(const wchar_t* format, va_list args) {
    std::vector<wchar_t> buf(MessageLogger::kWideLineChars, L'\0');
    // vswprintf answers a negative value when the text does not fit, where vsnprintf would report
    // the needed length. The last element is then set to zero so that the string built below ends
    // inside the buffer.
    if (format != nullptr && vswprintf(buf.data(), buf.size(), format, args) < 0) {
        buf.back() = L'\0';
    }
    return std::wstring(buf.data());
}

std::string FormatNarrow(const char* format, va_list args) {
    std::vector<char> buf(MessageLogger::kNarrowLineChars, '\0');
    // vsnprintf cuts and terminates by itself, so its answer is not needed. A null format gives an
    // empty text.
    if (format != nullptr) vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data());
}

}  // namespace

void MessageLogger::SetName(const std::string& name, uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    nameValue_ = value;
}

std::string MessageLogger::NarrowPrefix(int depth) const {
    char head[64];
    snprintf(head, sizeof head, "[%d-%lu] %s", static_cast<int>(getpid()), ThreadId(), LevelTag(level_));
    return head + Indent(depth);
}

void MessageLogger::LogW(const wchar_t* format, ...) {
    if (!outputEnabled_) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatWide(format, args);
    va_end(args);
    // The finished text travels as an argument and not as the format, otherwise a percent sign in
    // it would be interpreted a second time.
    LogIndentW(0, L"%ls", text.c_str());
}

void MessageLogger::LogIndentW(int depth, const wchar_t* format, ...) {
    if (!outputEnabled_) return;
    va_list args;
    va_start(args, format);
    const std::wstring text = FormatWide(format, args);
    va_end(args);
    // Prefix, indentation and text share the 1024-character wide buffer.
    std::wstring line = NarrowToWide(NarrowPrefix(depth)) + text;
    // Two places are kept back, for the newline and a terminator.
    if (line.size() > kWideLineChars - 2) line.resize(kWideLineChars - 2);
    line += L'\n';
    Output(WideToNarrow(line));
}

void MessageLogger::Log(const char* format, ...) {
    if (!outputEnabled_) return;
    va_list args;
    va_start(args, format);
    std::string line = NarrowPrefix(0) + FormatNarrow(format, args);
    va_end(args);
    Bound(line);
    Output(line + '\n');
}

void MessageLogger::LogIndent(int depth, const char* format, ...) {
    if (!outputEnabled_) return;
    va_list args;
    va_start(args, format);
    std::string line = NarrowPrefix(depth) + FormatNarrow(format, args);
    va_end(args);
    Bound(line);
    Output(line + '\n');
}

void MessageLogger::LogHex(int depth, const char* prefix, const uint8_t* bytes, int32_t count) {
    if (!outputEnabled_) return;
    std::string line = NarrowPrefix(depth) + (prefix ? prefix : "");
    // Has to come before the room is computed: a longer line would make the unsigned subtraction
    // wrap to a huge number.
    Bound(line);
    // Only as many bytes as the line buffer still holds.
    const size_t room = (kNarrowLineChars - 1 - line.size()) / 2;
    // Whole bytes only, as each takes two digits: with 101 characters left, 50 bytes are shown and
    // the rest is dropped silently.
    const size_t n = (bytes == nullptr || count <= 0) ? 0 : std::min(static_cast<size_t>(count), room);
    if (n > 0) {
        std::vector<char> hex(2 * n + 1);
        BytesToHex(hex.data(), bytes, static_cast<int>(n));
        line.append(hex.data(), 2 * n);
    }
    Output(line + '\n');
}

void MessageLogger::LogDump(const char* text, const uint8_t* bytes, int32_t length) {
    if (!outputEnabled_) return;
    // Heading and dump are separate Output calls, each locking on its own, so a line of another
    // thread can come between them.
    Output(text ? text : "");
    if (bytes == nullptr || length <= 0) {
        Output(kNullText);
    } else {
        HexDump(bytes, length);
    }
}

void MessageLogger::HexDump(const uint8_t* bytes, int32_t length) {
    if (!outputEnabled_) return;
    Output(FormatHexDump(bytes, length));
}

std::string MessageLogger::FormatHexDump(const uint8_t* bytes, int32_t length) {
    // A null pointer or negative length is treated as no bytes, and the dump then consists of one
    // line with just the colon. Longer data is cut to kMaxDumpBytes.
    if (bytes == nullptr || length < 0) length = 0;
    length = std::min(length, kMaxDumpBytes);
    std::string dump;
    int32_t offset = 0;
    for (;;) {
        // 20 bytes give lines of 16 and 4. With exactly 16, the second pass gets n = 0, reads
        // nothing and ends the loop.
        const int32_t n = std::min(kDumpBytesPerLine, length - offset);
        char line[kDumpLineChars];
        memset(line, ' ', sizeof line);
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t b = bytes[offset + i];
            // Byte 0 sits at column 4 and byte 7 at column 25, so the separator after the eighth
            // byte lands in column 27, in place of a blank.
            char* hex = line + kDumpHexColumn + 3 * i;
            hex[0] = kUpperHex[b >> 4];
            hex[1] = kUpperHex[b & 0x0F];
            if (i == kDumpSeparatorAfter - 1) hex[2] = '-';
            line[kDumpTextColumn + i] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        line[kDumpColonColumn] = ':';
        // The line ends after its last text character: 4 bytes make 60 characters. The blanks set
        // beforehand keep the colon and text aligned on short lines.
        dump.append(line, kDumpTextColumn + n);
        dump += "\r\n";
        offset += n;
        // A full last line is followed by one without bytes.
        if (n < kDumpBytesPerLine) break;
    }
    return dump;
}

void MessageLogger::Output(const std::string& text) {
    if (!outputEnabled_) return;
    // Zeroed so that a failed time conversion prints the line without a stamp.
    char stamp[kTimeChars] = {};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, kTimeFormat, &local);

    // Held across the level test, the write and the flush, so that lines from different threads
    // are not mixed.
    std::lock_guard<std::mutex> lock(mutex_);
    if (level_ == kLevelError) {
        fprintf(stderr, "%s%s%s%s\n", kErrorColourOn, stamp, text.c_str(), kColourOff);
        fflush(stderr);
    } else {
        fprintf(stdout, "%s%s\n", stamp, text.c_str());
        fflush(stdout);
    }
}

MessageLogger& GetMessageLogger() {
    // Built on first use; C++ guarantees a single construction even when threads arrive together.
    static MessageLogger logger;
    return logger;
}

namespace {

// Process-wide nesting depth of the function trace.
uint32_t g_traceDepth = 0;

}  // namespace

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* name, bool doNotCount)
    : doNotCount_(doNotCount) {
    Enter(name);
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* name, const unsigned long* retCode,
                                               unsigned long expected, bool reportErrno, bool doNotCount)
    : retCode_(retCode), expected_(expected), reportErrno_(reportErrno), doNotCount_(doNotCount) {
    Enter(name);
}

void MessageLoggerFuncInOut::Enter(const char* name) {
    if (doNotCount_) {
        // The current depth, read under the counter's lock without keeping a
        // level.
        depth_ = AdjustCounterLocked(&g_traceDepth, CounterStep::kIncrement) - 1;
        // Between the two steps the level is briefly counted, so a trace starting in another
        // thread at that moment can appear one level deeper.
        AdjustCounterLocked(&g_traceDepth, CounterStep::kDecrement);
    } else {
        depth_ = AdjustCounterLocked(&g_traceDepth, CounterStep::kIncrement) - 1;
    }
    const char* shown = (name != nullptr && name[0] != '\0') ? name : kDefaultFuncName;
    strncpy(name_, shown, kMaxNameChars);
    // strncpy writes no terminator when the name has kMaxNameChars characters or more.
    name_[kMaxNameChars] = '\0';

    char line[MessageLogger::kNarrowLineChars];
    snprintf(line, sizeof line, "[%d-%lu] FUNC %s-> %s()\n", static_cast<int>(getpid()), ThreadId(),
             Indent(static_cast<int>(depth_)).c_str(), name_);
    entryLine_ = line;
}

std::string MessageLoggerFuncInOut::ExitLine() const {
    // Taken first, because the calls below may change errno before it is reported.
    const int savedErrno = errno;
    char line[MessageLogger::kNarrowLineChars];
    const std::string indent = Indent(static_cast<int>(depth_));
    if (retCode_ == nullptr) {
        snprintf(line, sizeof line, "[%d-%lu] FUNC %s<- %s()\n", static_cast<int>(getpid()), ThreadId(),
                 indent.c_str(), name_);
        return line;
    }
    const unsigned int code = static_cast<unsigned int>(*retCode_);
    snprintf(line, sizeof line, "[%d-%lu] FUNC %s<- %s(),dwRet=0x%x\n", static_cast<int>(getpid()),
             ThreadId(), indent.c_str(), name_, code);
    std::string text = line;
    // The comparison uses the full value, while the line above prints only its low 32 bits.
    if (*retCode_ != expected_ && reportErrno_) {
        char reason[256];
        // The GNU form of strerror_r returns the text and may leave reason unused, so the returned
        // pointer is what gets printed. The message follows the newline of the exit line and so
        // starts a line of its own.
        const char* message = strerror_r(savedErrno, reason, sizeof reason);
        snprintf(line, sizeof line, "Err[0x%x]:%s", static_cast<unsigned int>(savedErrno), message);
        text += line;
    }
    return text;
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut() {
    // Mirrors Enter: only an object that kept its level gives one back, otherwise the shared depth
    // would drift.
    if (!doNotCount_) AdjustCounterLocked(&g_traceDepth, CounterStep::kDecrement);
}

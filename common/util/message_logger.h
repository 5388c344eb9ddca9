// A process-wide diagnostic logger with time-stamped lines tagged by process
// and thread, and a scoped function-trace helper. Output starts switched off.
// Never pass PIN values, key material or session keys to either.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class MessageLogger {
public:
    static constexpr uint64_t kLevelDefault = 0x1000;
    static constexpr uint64_t kLevelError = 256;
    static constexpr uint64_t kLevelWarning = 16;
    // Line buffers: 1024 wide characters, 4096 narrow ones (NUL included).
    static constexpr size_t kWideLineChars = 1024;
    static constexpr size_t kNarrowLineChars = 4096;
    // Longest hex dump, in bytes.
    static constexpr int32_t kMaxDumpBytes = 4096;

    MessageLogger() = default;
    virtual ~MessageLogger() = default;
    MessageLogger(const MessageLogger&) = delete;
    MessageLogger& operator=(const MessageLogger&) = delete;

    void SetLevel(uint64_t level) { level_ = level; }
    uint64_t Level() const { return level_; }
    void SetName(const std::string& name, uint64_t value);
    void SetOutputEnabled(bool enabled) { outputEnabled_ = enabled; }
    bool OutputEnabled() const { return outputEnabled_; }

    // "[pid-tid] " (with "ERR: " or "WRN: " by level), 4 blanks per depth
    // level, the formatted text and a newline, as one line.
    void LogW(const wchar_t* format, ...);
    void LogIndentW(int depth, const wchar_t* format, ...);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogIndent(int depth, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // One narrow line: the prefix text followed by the bytes as upper-case hex.
    void LogHex(int depth, const char* prefix, const uint8_t* bytes, int32_t count);
    // The text as it stands, then a hex dump of the bytes or "NULL" for none.
    void LogDump(const char* text, const uint8_t* bytes, int32_t length);
    // A hex dump of up to kMaxDumpBytes bytes.
    void HexDump(const uint8_t* bytes, int32_t length);

    // The text of a hex dump: 16 bytes a line, "\r\n" after each line; a
    // length that is a multiple of 16 ends with a line without bytes.
    static std::string FormatHexDump(const uint8_t* bytes, int32_t length);

private:
    std::string NarrowPrefix(int depth) const;
    void Output(const std::string& text);

    std::atomic<uint64_t> level_{kLevelDefault};
    std::mutex mutex_;  // guards the name pair and keeps lines whole
    std::string name_;
    uint64_t nameValue_ = 0;
    std::atomic<bool> outputEnabled_{false};
};

// The process-wide logger, made on first use.
MessageLogger& GetMessageLogger();

// Marks the entry into and the exit from a function, indented by the
// process-wide nesting depth. The trace lines are built here and kept; they
// are not written anywhere.
class MessageLoggerFuncInOut {
public:
    static constexpr size_t kMaxNameChars = 127;

    explicit MessageLoggerFuncInOut(const char* name, bool doNotCount = false);
    // retCode, when given, is read at exit and compared with expected; with
    // reportErrno an error line with errno follows a differing code.
    MessageLoggerFuncInOut(const char* name, const unsigned long* retCode, unsigned long expected,
                           bool reportErrno, bool doNotCount = false);
    virtual ~MessageLoggerFuncInOut();
    MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
    MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

    uint32_t Depth() const { return depth_; }
    const std::string& EntryLine() const { return entryLine_; }
    // The exit line as it reads now (the return code taken at this moment).
    std::string ExitLine() const;

private:
    void Enter(const char* name);

    uint32_t depth_ = 0;
    char name_[kMaxNameChars + 1] = {};
    const unsigned long* retCode_ = nullptr;
    unsigned long expected_ = 0;
    bool reportErrno_ = false;
    bool doNotCount_ = false;
    std::string entryLine_;
};

/*
 * Finds the first of the caller's named System V objects that belongs to somebody else, and words
 * the message about it. FindForeignIpcObject turns the /proc/sysvipc lists into one map per kind,
 * computes the key of a name and looks it up in the map of its kind. DescribeForeignIpcObject
 * renders the record filled that way. Nothing is kept between calls, so an answer is a snapshot of
 * the moment the lists were read.
 */
#include "common/util/ipc_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "common/util/convert.h"  // kIpcKeyUnusable
#include "common/util/ipc_name.h"

namespace {

const char kSemList[] = "/proc/sysvipc/sem";
const char kShmList[] = "/proc/sysvipc/shm";
constexpr size_t kLoginBufferSize = 1024;

// The lists: a header line naming the columns, then one object a line.
std::vector<std::map<std::string, std::string>> ReadList(const char* path) {
    std::vector<std::map<std::string, std::string>> rows;
    std::ifstream in(path);
    std::string line;
    // An unreadable or empty list yields no rows, so the search then finds nothing foreign in it.
    if (!std::getline(in, line)) return rows;
    std::vector<std::string> columns;
    std::istringstream header(line);
    for (std::string column; header >> column;) columns.push_back(column);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::map<std::string, std::string> row;
        std::string value;
        // A line with fewer fields than columns leaves the last names out of the row; OwnersByKey
        // skips a row that lacks one it needs.
        for (size_t i = 0; i < columns.size() && fields >> value; ++i) row[columns[i]] = value;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool ParseLong(const std::string& text, long long* out) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text has to be a number: 12x stops at the x and is refused.
    if (text.empty() || end == nullptr || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

namespace {

struct Owners {
    uid_t owner;
    uid_t creator;
};

// Every object of the list by key.
std::map<int32_t, Owners> OwnersByKey(IpcKind kind) {
    std::map<int32_t, Owners> byKey;
    for (const auto& row : ReadList(kind == IpcKind::kSemaphoreSet ? kSemList : kShmList)) {
        long long key = 0, uid = 0, cuid = 0;
        const auto k = row.find("key"), u = row.find("uid"), c = row.find("cuid");
        if (k == row.end() || u == row.end() || c == row.end()) continue;
        if (!ParseLong(k->second, &key) || !ParseLong(u->second, &uid) ||
            !ParseLong(c->second, &cuid))
            continue;
        // Objects made with IPC_PRIVATE all carry key 0, so a key can repeat; the last row wins.
        byKey[static_cast<int32_t>(key)] = {static_cast<uid_t>(uid), static_cast<uid_t>(cuid)};
    }
    return byKey;
}

}  // namespace

bool FindForeignIpcObject(const std::vector<IpcObjectName>& names, ForeignIpcObject* found) {
    const std::map<int32_t, Owners> sets = OwnersByKey(IpcKind::kSemaphoreSet);
    const std::map<int32_t, Owners> segments = OwnersByKey(IpcKind::kSharedSegment);
    for (const IpcObjectName& n : names) {
        const int32_t key = IpcUserKey(n.name);
        if (key == kIpcKeyUnusable) continue;
        const std::map<int32_t, Owners>& list = n.kind == IpcKind::kSemaphoreSet ? sets : segments;
        const auto it = list.find(key);
        if (it == list.end() || IpcOwnedByCaller(it->second.owner, it->second.creator)) continue;
        found->kind = n.kind;
        found->name = IpcUserName(n.name);
        found->key = key;
        // When the owner is the effective user itself, the creator is the id to report.
        found->owner = it->second.owner != geteuid() ? it->second.owner : it->second.creator;
        return true;
    }
    return false;
}

std::string DescribeForeignIpcObject(const ForeignIpcObject& object) {
    std::string login = "unknown";
    passwd entry{};
    passwd* result = nullptr;
    char buffer[kLoginBufferSize];
    // getpwuid_r answers 0 with a null result for a uid without an entry, so both are tested.
    // pw_name points into buffer and is copied into login.
    if (getpwuid_r(object.owner, &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr)
        login = result->pw_name;
    char key[16];
    // The cast prints a negative key as its 32-bit pattern: -2 becomes 0xfffffffe.
    snprintf(key, sizeof(key), "0x%08x", static_cast<unsigned>(object.key));
    return object.name + " (" +
           (object.kind == IpcKind::kSemaphoreSet ? "semaphore set" : "shared memory segment") +
           ", key " + key + ") belongs to user " + std::to_string(object.owner) + " (" + login + ")";
}

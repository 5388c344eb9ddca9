/*
 * Tells DER from Base64 by the first two bytes of a certificate file, then loads it in the
 * matching way with a check against the free public memory. Both loaders read through
 * ReadWholeFile. The Base64 one also runs RebuildPemText, so that bare or unwrapped Base64 reaches
 * OpenSSL's PEM reader in a regular frame. No state is kept between calls.
 */
#include "mgr/impcer/cert_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "mgr/imppk12/import_result.h"

namespace {

constexpr unsigned char kSequenceTag = 0x30;
constexpr unsigned char kTwoByteLength = 0x82;
constexpr size_t kPemLineLength = 64;
const char kCertIdPrefix[] = "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E";
const char kPemBegin[] = "-----BEGIN CERTIFICATE-----\r\n";
const char kPemEnd[] = "\r\n-----END CERTIFICATE-----";
const char kDashes[] = "-----";

struct FileCloser {
    // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// Reports a password of length zero and leaves the buffer alone. Without a callback OpenSSL would
// prompt on the terminal.
int NoPemPassword(char*, int, int, void*) { return 0; }

int CertFileForm(const char* path) {
    std::unique_ptr<FILE, FileCloser> file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        return kImportFileError;
    }
    // Zeroed so that a file shorter than two bytes still compares cleanly and counts as Base64.
    unsigned char head[3] = {};
    std::fread(head, 1, sizeof(head), file.get());
    if (std::ferror(file.get())) {
        return kImportFileError;
    }
    return head[0] == kSequenceTag && head[1] == kTwoByteLength ? kCertFileDer : kCertFileBase64;
}

bool ReadWholeFile(const char* path, std::vector<unsigned char>* out) {
    std::unique_ptr<FILE, FileCloser> file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        return false;
    }
    out->clear();
    unsigned char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) {
        out->insert(out->end(), chunk, chunk + got);
    }
    return !std::ferror(file.get());
}

int ReadDerFileFitting(const char* path, unsigned long freePublicMemory,
                       std::vector<unsigned char>* out) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) {
        return kImportFileError;
    }
    // An exact fit passes: 900 bytes go into 900 free bytes, but not into 899.
    if (freePublicMemory < static_cast<unsigned long>(info.st_size)) {
        return kImportNoSpace;
    }
    return ReadWholeFile(path, out) ? kImportOk : kImportFileError;
}

int ReadPemTextFitting(const char* path, unsigned long freePublicMemory, std::string* out) {
    std::vector<unsigned char> content;
    if (!ReadWholeFile(path, &content)) {
        return kImportFileError;
    }
    *out = RebuildPemText(content);
    // The rebuilt text is measured, not the file: 65 Base64 characters give 29 + 64 + 2 + 1 + 27 =
    // 123 bytes.
    return freePublicMemory < out->size() ? kImportNoSpace : kImportOk;
}

std::string RebuildPemText(const std::vector<unsigned char>& content) {
    std::string text(content.begin(), content.end());
    text.resize(std::strlen(text.c_str()));

    const size_t begin = text.find("BEGIN");
    if (begin != std::string::npos) {
        const size_t dashes = text.find(kDashes, begin);
        if (dashes != std::string::npos) {
            text.erase(0, dashes + std::strlen(kDashes));
        }
    }
    const size_t end = text.rfind("END");
    // The test for zero keeps end - 1 from wrapping round. Base64 may itself contain the letters
    // END; with no dashes before them nothing is cut.
    if (end != std::string::npos && end > 0) {
        const size_t dashes = text.rfind(kDashes, end - 1);
        if (dashes != std::string::npos) {
            text.erase(dashes);
        }
    }
    std::string body;
    body.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            body += c;
        }
    }
    std::string pem = kPemBegin;
    // Breaks go between lines only, because kPemEnd brings its own leading break.
    for (size_t at = 0; at < body.size(); at += kPemLineLength) {
        if (at > 0) {
            pem += "\r\n";
        }
        pem.append(body, at, kPemLineLength);
    }
    pem += kPemEnd;
    return pem;
}

std::vector<unsigned char> CertIdFromUuid(const unsigned char (&uuid)[kUuidLength]) {
    // Leaves out the terminating zero, so 36 characters are copied.
    const size_t prefixLength = sizeof(kCertIdPrefix) - 1;
    std::vector<unsigned char> id(prefixLength + kUuidLength);
    std::memcpy(id.data(), kCertIdPrefix, prefixLength);
    std::memcpy(id.data() + prefixLength, uuid, kUuidLength);
    return id;
}

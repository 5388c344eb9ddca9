/*
 * Supplies random bytes in two ways: straight from the kernel through getrandom, or from one
 * process-wide CTR_DRBG whose entropy callback reads the same kernel source. The DRBG object is
 * built on first use and seeded at its first request. Its mutex covers both the seeding and the
 * output, and the process id stored beside the context tells each request whether that seed
 * belongs to the current process.
 */
#include "common/util/random.h"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <mutex>

namespace {

// Reads exactly length bytes from getrandom; false when the kernel fails.
bool SystemRandom(uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            // A signal can interrupt the call before it delivers a byte, so the read is tried
            // again.
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may return fewer bytes than asked for; the loop goes on after those already
        // written.
        done += static_cast<size_t>(n);
    }
    return true;
}

int DrbgEntropy(void*, unsigned char* out, size_t length) {
    return SystemRandom(out, length) ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

class SharedDrbg {
public:
    SharedDrbg() { mbedtls_ctr_drbg_init(&ctx_); }
    ~SharedDrbg() { mbedtls_ctr_drbg_free(&ctx_); }

    int Random(unsigned char* out, size_t length) {
        std::lock_guard<std::mutex> lock(mutex_);
        pid_t pid = getpid();
        if (pid != seededPid_) {
            // A fresh process, or a forked child that must not repeat the
            // parent's stream.
            mbedtls_ctr_drbg_free(&ctx_);
            mbedtls_ctr_drbg_init(&ctx_);
            static const unsigned char kPersonal[] = "csp11 host drbg";
            int rc = mbedtls_ctr_drbg_seed(&ctx_, DrbgEntropy, nullptr, kPersonal,
                                           sizeof(kPersonal) - 1);
            if (rc != 0) {
                // getpid never answers 0, so the next call seeds again instead of drawing from an
                // unseeded context.
                seededPid_ = 0;
                return rc;
            }
            mbedtls_ctr_drbg_set_prediction_resistance(&ctx_, MBEDTLS_CTR_DRBG_PR_OFF);
            seededPid_ = pid;
        }
        // Requests above the DRBG's limit are served in pieces.
        while (length > 0) {
            // With a limit of 1024, a request for 2500 bytes runs as 1024, 1024 and 452.
            size_t chunk = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length
                                                                  : MBEDTLS_CTR_DRBG_MAX_REQUEST;
            int rc = mbedtls_ctr_drbg_random(&ctx_, out, chunk);
            if (rc != 0) return rc;
            out += chunk;
            length -= chunk;
        }
        return 0;
    }

private:
    std::mutex mutex_;
    mbedtls_ctr_drbg_context ctx_;
    pid_t seededPid_ = 0;
};

SharedDrbg& Drbg() {
    static SharedDrbg drbg;
    return drbg;
}

}  // namespace

int32_t GenRandomBytes(void* buffer, int32_t length) {
    if (buffer == nullptr || length <= 0) return 0;
    // A failure can leave the buffer partly filled, so the 0 must be checked.
    if (!SystemRandom(static_cast<uint8_t*>(buffer), static_cast<size_t>(length))) {
        return 0;
    }
    return length;
}

int CtrDrbgRandom(void*, unsigned char* output, size_t length) {
    if (output == nullptr && length > 0) return MBEDTLS_ERR_CTR_DRBG_INPUT_TOO_BIG;
    return Drbg().Random(output, length);
}

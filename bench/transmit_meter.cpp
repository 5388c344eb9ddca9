/*
 * Interposes SCardTransmit: a call is forwarded to the next definition in library search order,
 * and its elapsed time and count are added to two process-wide atomics, which Reset in the header
 * zeroes.
 */
#include "bench/transmit_meter.h"

#include <PCSC/winscard.h>
#include <dlfcn.h>

#include <chrono>

namespace transmit_meter {

std::atomic<int64_t> nanos{0};
std::atomic<int64_t> count{0};

}  // namespace transmit_meter

namespace {

using TransmitFn = LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD,
                            SCARD_IO_REQUEST*, LPBYTE, LPDWORD);

TransmitFn RealTransmit() {
    // RTLD_NEXT skips the wrapper below, which a default lookup could find again and so recurse
    // without end. The static keeps the result, so the lookup runs once.
    static const TransmitFn real = reinterpret_cast<TransmitFn>(dlsym(RTLD_NEXT, "SCardTransmit"));
    return real;
}

}  // namespace

// The module's commands come here first (this definition takes the place
// of the library's for every caller in this program).
extern "C" LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                              DWORD sendLen, SCARD_IO_REQUEST* recvPci, LPBYTE recv,
                              LPDWORD recvLen) {
    const TransmitFn real = RealTransmit();
    if (real == nullptr) return SCARD_F_INTERNAL_ERROR;
    const auto start = std::chrono::steady_clock::now();
    const LONG rv = real(card, sendPci, send, sendLen, recvPci, recv, recvLen);
    // Failed transmits are timed and counted too, as rv is not examined.
    transmit_meter::nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
    ++transmit_meter::count;
    return rv;
}

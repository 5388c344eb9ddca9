// One APDU round trip through pcscd and vpcd to the virtual card. Needs the
// test bed: scripts/with-virtual-card -- build/bench/csp11_bench
//           --benchmark_filter=Vpcd
#include <PCSC/winscard.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

static void BM_VpcdApduRoundTrip(benchmark::State& state) {
    const char* env = std::getenv("VCARD_READER");
    const std::string reader = env != nullptr ? env : "Orlimar KavelWren 00 00";
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
        state.SkipWithError("no PC/SC service (run inside scripts/with-virtual-card)");
        return;
    }
    if (SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS) {
        SCardReleaseContext(ctx);
        state.SkipWithError("no card in the reader (run inside scripts/with-virtual-card)");
        return;
    }
    // The header must match the protocol SCardConnect settled on; only T0 and T1 were offered, so
    // anything but T0 means T1.
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    const std::vector<uint8_t> get_data = {0x00, 0xCA, 0x01, 0x86, 0x00};
    // The final 0x00 of the command is a short Le asking for up to 256 bytes; with the two status
    // bytes that makes 258.
    uint8_t answer[258];
    for (auto _ : state) {
        // SCardTransmit overwrites len with the received length, so it is set anew on each pass;
        // otherwise a 10-byte answer would leave the next call only 10 bytes of room.
        DWORD len = sizeof(answer);
        if (SCardTransmit(card, pci, get_data.data(), get_data.size(), nullptr, answer, &len) != SCARD_S_SUCCESS) {
            // Leaving by break, not return, still runs the disconnect and release below.
            state.SkipWithError("transmit failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
}
BENCHMARK(BM_VpcdApduRoundTrip)->Unit(benchmark::kMicrosecond);

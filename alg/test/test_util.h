// Small helpers shared by the algorithm tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace alg_test {

using Bytes = std::vector<uint8_t>;

// Each pair of digits becomes one byte, so "2b7e" gives 0x2b and 0x7e. The loop needs a full pair,
// so an odd last digit is dropped.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes FromText(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace alg_test

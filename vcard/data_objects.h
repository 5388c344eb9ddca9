// The card's data objects 81 to 86 (GET DATA 00 CA 01 tag) and the
// commands that read and write them.
#pragma once

#include <cstdint>
#include <vector>

#include "vcard/apdu.h"
#include "vcard/card_context.h"

namespace vcard {

constexpr uint16_t kCardInfoFid = 0x2F01;
// Card-information file bytes that carry the format marker.
constexpr size_t kMarkerOffsetInCardInfo = 11;
constexpr size_t kMarkerLen = 4;

// Values of the data objects; false for an unknown tag.
bool BuildDataObject(const CardContext& ctx, uint8_t tag, std::vector<uint8_t>* out);

Response GetData(CardContext& ctx, const Command& cmd);
Response PutData(CardContext& ctx, const Command& cmd);

}  // namespace vcard

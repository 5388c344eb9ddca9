// Reading and writing of one DER tag-length-value element (low tag numbers,
// definite lengths of at most four length octets).
#pragma once

#include <cstdint>

// Identifier-octet bits.
constexpr uint8_t kAsn1ClassMask = 0xC0;
constexpr uint8_t kAsn1Constructed = 0x20;
constexpr uint8_t kAsn1TagMask = 0x1F;

// Parses the identifier and length octets of the element at data (length
// bytes available) and answers its content length, or -1 when the element is
// malformed, uses a form not supported here (high tag number, indefinite
// length, more than 4 length octets, a length above INT32_MAX) or does not lie
// wholly within the buffer. Every output may be NULL; on success classOut,
// constructedOut and tagOut get the identifier bits as they stand in the
// octet and contentOut the address of the first content octet.
int32_t myasn1_get_object(const uint8_t* data, int32_t length, uint8_t* classOut,
                          uint8_t* constructedOut, uint8_t* tagOut, const uint8_t** contentOut,
                          int32_t* contentLengthOut);

// Encodes an element around contentLength bytes of content; tagClass and
// constructed are identifier bits as they stand in the octet (e.g. 0x80, 0x20).
// Tags 31 to 255 take the high-tag-number form. With neither out nor
// outLength, answers the element's size; with outLength only, stores the size
// there too; with both, *outLength is the capacity of out: a smaller capacity
// answers -1 and writes nothing, else the element is copied and its size
// stored and answered. out without outLength, a negative length or missing
// content answer -1.
int32_t myasn1_put_object(const uint8_t* content, int32_t contentLength, uint8_t tagClass,
                          uint8_t constructed, uint8_t tag, uint8_t* out, int32_t* outLength);

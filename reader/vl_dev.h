// A card reader with the card in it, as the token layer sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/token.h"

class pcsc_dev_t;

// Results of the device operations: success, the card was reset (the token
// layer then re-opens its card session), no PC/SC context or connection, or
// any other failure of the reader or the card.
using DevResult = uint32_t;
constexpr DevResult DEV_OK = 0;
constexpr DevResult DEV_CARD_RESET = 0x80100068;  // SCARD_W_RESET_CARD
constexpr DevResult DEV_NOT_CONNECTED = 5;
constexpr DevResult DEV_ERROR = 0x30;  // CKR_DEVICE_ERROR

class vl_dev_t {
public:
    explicit vl_dev_t(std::string name) : name_(std::move(name)) {}
    virtual ~vl_dev_t() = default;
    vl_dev_t(const vl_dev_t&) = delete;
    vl_dev_t& operator=(const vl_dev_t&) = delete;

    // Offers the device to a token as its concrete type; true when the
    // token accepted the card (it then owns the device).
    virtual bool Accept(IToken* token) = 0;
    // True when both objects stand for the same reader.
    virtual bool IsSameDevice(const vl_dev_t* other) const = 0;
    virtual bool IsSamePcscDevice(const pcsc_dev_t* /*other*/) const { return false; }

    // True when the device's last attempt to reach its card found it taken
    // out of the reader (or the reader gone); a failed operation then means
    // that the token was removed.
    virtual bool IsCardRemoved() const { return false; }
    // The token found another card (or none it can read) behind this device
    // after a reset: the device sends nothing more, and the reader is
    // reported emptied and filled again, so that the card gets a new token.
    virtual void ReportCardReplaced() {}

    virtual DevResult BeginTransaction() = 0;
    virtual DevResult EndTransaction() = 0;
    virtual std::string GetName() const { return name_; }
    // Sends one command APDU. resp (capacity respCap) and respLen may each be
    // NULL; *respLen receives the length of the answer without its status
    // word, which goes to sw1 and sw2.
    virtual DevResult Transmit(const uint8_t* cmd, int32_t cmdLen, uint8_t* resp,
                               int32_t respCap, int32_t* respLen, uint8_t* sw1,
                               uint8_t* sw2) = 0;

    const std::string& NameRef() const { return name_; }

private:
    std::string name_;
};

// Implements the double dispatch for the concrete device type T.
template <class T>
class vl_dev_base : public vl_dev_t {
public:
    using vl_dev_t::vl_dev_t;

    bool Accept(IToken* token) override {
        return token != nullptr && token->AttachDevice(static_cast<T*>(this));
    }

    bool IsSameDevice(const vl_dev_t* other) const override {
        if (other == nullptr || other->NameRef() != NameRef()) return false;
        return other->IsSamePcscDevice(static_cast<const T*>(this));
    }
};

/*
 * Keeps one note per thread, needing no lock, that only a higher-ranked loss replaces until it is
 * cleared.
 */
#include "reader/dev_loss.h"

namespace {

thread_local DevLoss t_loss = DevLoss::kNone;

}  // namespace

void NoteDevLoss(DevLoss loss) {
    if (static_cast<uint8_t>(loss) > static_cast<uint8_t>(t_loss)) t_loss = loss;
}

void ClearDevLoss() { t_loss = DevLoss::kNone; }

DevLoss CurrentDevLoss() { return t_loss; }

DevLossScope::DevLossScope() : outer_(t_loss) { t_loss = DevLoss::kNone; }

DevLossScope::~DevLossScope() {
    // Saved before outer_ overwrites it; outer kServiceLost with inner kCardRemoved stays
    // kServiceLost.
    const DevLoss inner = t_loss;
    t_loss = outer_;
    NoteDevLoss(inner);
}

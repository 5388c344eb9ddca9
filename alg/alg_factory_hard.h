// The algorithm factory of one token: the software registry of every
// factory plus a registry of classes bound to this token.
#pragma once

#include "alg/alg_factory.h"

#include <cstddef>

// One registration of the token table.
struct TokenAlgEntry {
    CK_MECHANISM_TYPE mechanism;
    AlgHardCreator creator;
};

// The token's classes in registration order.
const TokenAlgEntry* TokenAlgTable(size_t* count);

// A new object of a token class, handed out through its Alg part.
template <class T>
Alg* CreateTokenAlg(IToken* token) {
    return new T(token);
}

class AlgFactoryHard : public AlgFactory {
public:
    explicit AlgFactoryHard(IToken* token);
    ~AlgFactoryHard() override;

    // Registers a token class under (mechanism, kind of a probe object made
    // with this factory's token); false, registering nothing, when the
    // creator makes no object.
    bool Register(CK_MECHANISM_TYPE mechanism, AlgHardCreator creator);

    // The card's own digest when the card lists the mechanism and a token
    // class serves it; the software digest otherwise.
    CK_RV CreateDigest(const CK_MECHANISM* mechanism, Alg** out) override;
};

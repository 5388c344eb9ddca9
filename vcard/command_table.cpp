/*
 * Maps a command's class family and instruction byte to the handler that answers it. The rows are
 * constant and searched in order, so supporting another command means adding a row here. Each row
 * also carries the two secure-messaging flags, which this code stores but does not apply itself.
 */
#include "vcard/command_table.h"

#include "vcard/data_objects.h"
#include "vcard/file_commands.h"
#include "vcard/key_commands.h"
#include "vcard/key_pair_commands.h"
#include "vcard/pin_commands.h"
#include "vcard/pso_commands.h"
#include "vcard/sm_commands.h"

namespace vcard {
namespace {

constexpr ClassFamily kIso = ClassFamily::kInterindustry;
constexpr ClassFamily kProp = ClassFamily::kProprietary;

// INS alone is not a unique key: 0x82 stands for the PIN proof in the interindustry family and for
// EXTERNAL AUTHENTICATE in the proprietary one. A pair of family and INS must appear once, since
// only the first match is returned.
const CommandSpec kCommands[] = {
    {kIso, 0xA4, SelectFile, false, false, "SELECT FILE"},
    {kIso, 0xB0, ReadBinary, false, false, "READ BINARY"},
    {kIso, 0xD6, UpdateBinary, false, false, "UPDATE BINARY"},
    {kIso, 0xE0, CreateFile, false, false, "CREATE FILE"},
    {kIso, 0xE4, DeleteFile, false, false, "DELETE FILE"},
    {kIso, 0xCA, GetData, false, false, "GET DATA"},
    {kIso, 0xDA, PutData, false, false, "PUT DATA"},
    {kIso, 0x84, GetChallenge, false, false, "GET CHALLENGE"},
    {kIso, 0x82, VerifyPin, false, false, "PIN proof"},
    {kIso, 0xC0, GetResponse, true, true, "GET RESPONSE"},
    {kIso, 0x46, GenerateKeyPair, false, false, "GENERATE KEY PAIR"},
    {kIso, 0x22, ManageSecurityEnvironment, false, false, "MANAGE SECURITY ENVIRONMENT"},
    {kIso, 0x2A, PerformSecurityOperation, false, false, "PERFORM SECURITY OPERATION"},
    {kProp, 0x50, InitializeUpdate, true, true, "INITIALIZE UPDATE"},
    {kProp, 0x82, ExternalAuthenticate, true, true, "EXTERNAL AUTHENTICATE"},
    {kProp, 0xE5, WriteKeyValue, false, false, "WRITE PIN / WRITE SECRET KEY"},
    {kProp, 0xE3, CreateKeyObject, false, false, "CREATE KEY OBJECT"},
    {kProp, 0x34, ListFiles, false, false, "LIST FILES"},
    {kProp, 0xE7, WriteRsaComponent, false, false, "WRITE RSA COMPONENT"},
    {kProp, 0xE9, WriteEcComponent, false, false, "WRITE EC COMPONENT"},
    {kProp, 0xB4, ReadPublicKey, false, false, "READ PUBLIC KEY"},
    {kProp, 0xED, CommandEd, false, false, "command ED"},
};

}  // namespace

const CommandSpec* FindCommand(ClassFamily family, uint8_t ins, bool* insKnown) {
    *insKnown = false;
    // insKnown matters only when the result is null. INS 0xA4 in the proprietary family gives null
    // with true, and an INS in no row gives null with false. For the proprietary 0x82 the flag is
    // already true from the earlier row when the match is returned.
    for (const auto& c : kCommands) {
        if (c.ins != ins) continue;
        if (c.family == family) return &c;
        *insKnown = true;
    }
    return nullptr;
}

}  // namespace vcard

/*
 * Forwards validation to IObj::Validate, adding no checks or defaults.
 */
#include "common/objects/obj_mech.h"

ObjMech::~ObjMech() = default;

CK_RV ObjMech::Validate() {
    return IObj::Validate();
}

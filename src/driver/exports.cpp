// SPDX-License-Identifier: Apache-2.0
// The exported C interface: thin wrappers over the library's one driver
// object, constructed at load and destroyed at unload.
#include "driver/driver.h"
#include "image/image.h"
#include "vars/address.h"
#include "vars/lists.h"

#include <new>

namespace {
// The state in zero-initialised static storage of the object's size,
// constructed over it without clearing the register image again.
struct Instance {
    // DriverState is built in these bytes, so they need its alignment as well as its size. The
    // object must remain static: ImageZeroed leaves the register image uncleared and relies on the
    // loader's zeroes.
    alignas(Tarvik) unsigned char bytes[sizeof(Tarvik)];
    tarvik::DriverState *state;
    Instance() : state(new (bytes) tarvik::DriverState(tarvik::DriverState::ImageZeroed{})) {}
    // Placement new has no matching delete, so the destructor is called by hand and the storage is
    // left alone.
    ~Instance() { state->~DriverState(); }
} instance;
tarvik::DriverState &state() { return *instance.state; }
}  // namespace

extern "C" {

// The driver keeps the host's pointer without owning it, so the record must outlive its use here.
TARVIK_API void SetComInfo(ComInfo *info) { tarvik::setComInfo(state(), info); }

TARVIK_API void RegistCallBackFuncIntf(ItemCallback itemCallback, FailCallback failCallback) {
    tarvik::registerCallbacks(state(), itemCallback, failCallback);
}

TARVIK_API void FlashLocalRegister(int a, int b, int c) { tarvik::flashLocalRegister(state(), a, b, c); }

TARVIK_API int QueryFinishFlag(void) { return 1; }

// The packet queue belongs to the communication thread, so this and DataCom must be called from
// that one thread.
TARVIK_API RequestPacket *ComCommunication(void) { return tarvik::comCommunication(state()); }

// A null reply counts as empty bytes, and length decides the outcome: 0 means no reply. From a
// retryCount of 0 with a retryLimit of 2, two failures report retrying and the third clears the
// queue. The result is one shared record, overwritten by the next call.
TARVIK_API ResultRecord *DataCom(QByteArray *reply, int length) { return tarvik::dataCom(state(), reply, length); }

TARVIK_API int PLCAddressChangeIntef(unsigned int type, QString *text) {
    return text ? tarvik::parseAddress(type, *text) : -1;
}

TARVIK_API int ReCreatReadVarList(QList<HostVarEntry *> *vars) { return tarvik::reCreatReadVarList(state(), vars); }

TARVIK_API int AddListReadVar(VarItem *item) {
    // Without an item or a ComInfo record the list is left alone and 0 is returned.
    return item && state().comInfo ? tarvik::addListReadVar(state(), *item) : 0;
}

TARVIK_API int AddListWriteVar(VarItem *item, int rawAppend) {
    return item && state().comInfo ? tarvik::addListWriteVar(state(), *item, rawAppend) : 0;
}

TARVIK_API int AddListOnceReadVar(VarItem *item, int rawAppend) {
    // Unlike the two calls above, this one goes ahead without a ComInfo record.
    return item ? tarvik::addListOnceReadVar(state(), *item, rawAppend) : 0;
}

// The unnamed first argument is ignored, but callers must still pass something to keep the others
// in position.
TARVIK_API int GetRegisterData(void *, int regType, QString *addressText, int station, QByteArray *out, int count) {
    return tarvik::getRegisterData(state(), regType, addressText, station, out, count);
}

TARVIK_API int SetRegisterData(QString *label, int regType, QString *addressText, int station, QByteArray *values,
                               int count, int requestKind, int requestId) {
    return tarvik::setRegisterData(state(), label, regType, addressText, station, values, count, requestKind,
                                   requestId);
}

}  // extern "C"

/*
 * Translates a progress record: op 1 writes its three fields and leaves the object alone, any
 * other op reads them into a new object handed over through `*object`.
 */
#include "dir/executeupdate.h"

#include <cstdlib>
#include <memory>

#include "object/mesg.h"
#include "object/textcopy.h"

ExecuteUpdate::ExecuteUpdate(int code_, double progress_, const char* text_)
    : code(code_), progress(progress_), text(copyText(text_)) {}

ExecuteUpdate::~ExecuteUpdate() {
    free(text);
}

int ExecuteUpdateXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* u = static_cast<const ExecuteUpdate*>(*object);
        m->writeInt32Field(1, u->code);
        m->writeDoubleField(2, u->progress);
        m->writeStringField(3, u->text);
        return 0;
    }
    auto u = std::make_unique<ExecuteUpdate>();
    int bad = m->readInt32Field(1, u->code);
    bad |= m->readDoubleField(2, u->progress);
    bad |= m->readStringField(3, u->text);
    // On failure the unique_ptr frees the partly read record, and `*object` is left untouched.
    if (bad != 0 || m->getError() != 0) return -1;
    *object = u.release();
    return 0;
}

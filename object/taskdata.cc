/*
 * Copies, frees, prints and encodes the state of a task process, and encodes a small record of one
 * integer and three floats. Each translator works both ways: op 1 writes the fields, any other op
 * reads them into a fresh record that reaches the caller only when its required fields were read.
 * The task's texts are malloc'd copies freed by its destructor, and its host text is wiped before
 * it is freed. A new task field needs a place in the copy constructor and in both halves of the
 * translator, and a text also one in the destructor.
 */
#include "object/taskdata.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "object/fieldrun.h"
#include "object/jsonbuilder.h"
#include "object/mesg.h"
#include "object/textcopy.h"

namespace {

// The length comes from strlen, so the wipe has to run before free. OPENSSL_cleanse is used
// because a compiler may drop a plain memset on memory about to be freed. Setting the caller's
// pointer to null makes a second call do nothing.
void wipeText(char*& text) {
    if (text != nullptr) {
        OPENSSL_cleanse(text, strlen(text));
        free(text);
        text = nullptr;
    }
}

}  // namespace

// The base copy starts the use count at 0, so the copy belongs to its maker until an ObjRef holds
// it. The host text is duplicated too, and each record wipes its own.
TaskData::TaskData(const TaskData& other)
    : Translatable(other),
      taskId(copyText(other.taskId)),
      taskName(copyText(other.taskName)),
      command(copyText(other.command)),
      env(copyText(other.env)),
      user(copyText(other.user)),
      waitForProcess(other.waitForProcess),
      disableLogFile(other.disableLogFile),
      pid(other.pid),
      timeStarted(other.timeStarted),
      timeExited(other.timeExited),
      exitCondition(other.exitCondition),
      exitStatus(other.exitStatus),
      exitSignal(other.exitSignal),
      logfile(copyText(other.logfile)),
      cannotStartWhy(copyText(other.cannotStartWhy)),
      canceled(other.canceled),
      daysToKeep(other.daysToKeep),
      workflowName(copyText(other.workflowName)),
      _hostText(copyText(other._hostText)) {}

TaskData::~TaskData() {
    for (char* t : {taskId, taskName, command, env, user, logfile, cannotStartWhy, workflowName})
        free(t);
    wipeText(_hostText);
}

int TaskData::clone(const Principal*, Translatable** copy) const {
    *copy = new TaskData(*this);
    return 0;
}

// The old text is freed before the new one is copied, so `text` must not be the pointer
// getHostText gave.
void TaskData::setHostText(const char* text) {
    wipeText(_hostText);
    _hostText = copyText(text);
}

// Each letter of the format goes with one name and value pair, in order, so a field added here
// needs its letter at the same place.
char* TaskData::toString(Parser*) {
    // Times are shown by their low 32 bits, as the letter t takes them.
    return buildJSON("ssssssbbittiiisbis", "taskId", taskId, "taskName", taskName, "command",
                     command, "env", env, "user", user, "logfile", logfile, "waitForProcess",
                     waitForProcess ? 1 : 0, "disableLogFile", disableLogFile ? 1 : 0, "pid", pid,
                     "timeStarted", static_cast<int>(timeStarted), "timeExited",
                     static_cast<int>(timeExited), "exitCondition", exitCondition, "exitStatus",
                     exitStatus, "exitSignal", exitSignal, "cannotStartWhy", cannotStartWhy,
                     "canceled", canceled ? 1 : 0, "daysToKeep", daysToKeep, "workflowName",
                     workflowName);
}

int TaskDataXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* t = static_cast<const TaskData*>(*object);
        // Plain fields only: one run keeps the position in a register.
        FieldRun run(m);
        run.writeStringField(1, t->taskId);
        run.writeStringField(2, t->taskName);
        run.writeStringField(3, t->command);
        run.writeStringField(4, t->user);
        run.writeStringField(5, t->_hostText);
        run.writeStringField(6, t->logfile);
        run.writeBoolField(7, t->waitForProcess);
        run.writeBoolField(8, t->disableLogFile);
        run.writeInt32Field(9, t->pid);
        run.writeInt64Field(10, t->timeStarted);
        run.writeInt64Field(11, t->timeExited);
        run.writeInt32Field(12, t->exitCondition);
        run.writeInt32Field(13, t->exitStatus);
        run.writeInt32Field(14, t->exitSignal);
        // The field number, not the place in the class, sets the order: env is the fourth member
        // but field 15, here and in the reader below.
        run.writeStringField(15, t->env);
        run.writeStringField(16, t->cannotStartWhy);
        run.writeBoolField(17, t->canceled);
        run.writeInt32Field(18, t->daysToKeep);
        run.writeStringField(19, t->workflowName);
        return 0;
    }
    // A record that fails is freed here, never left half-filled for the caller.
    auto t = std::make_unique<TaskData>();
    int bad = 0;
    bad |= m->readStringField(1, t->taskId);
    bad |= m->readStringField(2, t->taskName);
    bad |= m->readStringField(3, t->command);
    bad |= m->readStringField(4, t->user);
    bad |= m->readStringField(5, t->_hostText);
    bad |= m->readStringField(6, t->logfile);
    bad |= m->readBoolField(7, t->waitForProcess);
    bad |= m->readBoolField(8, t->disableLogFile);
    bad |= m->readInt32Field(9, t->pid);
    bad |= m->readInt64Field(10, t->timeStarted);
    bad |= m->readInt64Field(11, t->timeExited);
    bad |= m->readInt32Field(12, t->exitCondition);
    bad |= m->readInt32Field(13, t->exitStatus);
    bad |= m->readInt32Field(14, t->exitSignal);
    bad |= m->readStringField(15, t->env);
    bad |= m->readStringField(16, t->cannotStartWhy);
    // This test has to stay ahead of the optional fields, whose recover() calls clear the error
    // and would hide a failed required field. On failure *object is untouched, and the record's
    // destructor frees the texts already read.
    if (bad != 0 || m->getError() != 0) return -1;
    // Optional fields: one that is absent or mistyped takes its default, and the
    // error is cleared so that it disturbs neither the next field nor the rest
    // of the message.
    if (m->readBoolField(17, t->canceled) != 0) {
        t->canceled = false;
        m->recover();
    }
    if (m->readInt32Field(18, t->daysToKeep) != 0) {
        t->daysToKeep = TaskData::kDefaultDaysToKeep;
        m->recover();
    }
    if (m->readStringField(19, t->workflowName) != 0) m->recover();
    *object = t.release();
    return 0;
}

int UptimeDataXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* u = static_cast<const UptimeData*>(*object);
        FieldRun run(m);
        run.writeInt32Field(1, u->int1);
        run.writeFloatField(2, u->float2);
        run.writeFloatField(3, u->float3);
        run.writeFloatField(4, u->float4);
        return 0;
    }
    // All four fields are required here, so one test at the end is enough and recover() is not
    // called.
    auto u = std::make_unique<UptimeData>();
    int bad = m->readInt32Field(1, u->int1);
    bad |= m->readFloatField(2, u->float2);
    bad |= m->readFloatField(3, u->float3);
    bad |= m->readFloatField(4, u->float4);
    if (bad != 0 || m->getError() != 0) return -1;
    *object = u.release();
    return 0;
}

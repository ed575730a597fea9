#pragma once

// Records that travel between the host processes of machines. `TaskData` is the
// state of a task the host runs as a process: its command, user, log file,
// process id, start and exit times and how it ended. `UptimeData` is an uptime
// record of one integer and three numbers whose meaning lies with the host.
//
// A task record owns its texts. One of them (field 5 of the encoding) is the
// host's own: nothing here reads it, it is never shown in a text form, and it is
// wiped when dropped. Plain data, one thread at a time.

#include "object/translatable.h"

class MessageBase;
class Parser;
class Principal;

class TaskData : public Translatable {
  public:
    static constexpr int kObjectId = 2000;
    static constexpr int kDefaultDaysToKeep = 30;

    // Every field at its default.
    TaskData() = default;
    // Copies every text (a null stays null) and every other field.
    TaskData(const TaskData& other);
    TaskData& operator=(const TaskData&) = delete;
    ~TaskData() override;

    int getObjectID() const override { return kObjectId; }
    // A new copy in *copy; 0.
    int clone(const Principal* principal, Translatable** copy) const override;
    // The JSON-like text of every field but the host's own; the caller frees it.
    char* toString(Parser* parser) override;

    // Replaces the host's text with a copy of `text` (null allowed).
    void setHostText(const char* text);
    const char* getHostText() const { return _hostText; }

    char* taskId = nullptr;  // owned texts, null when absent
    char* taskName = nullptr;
    char* command = nullptr;
    char* env = nullptr;
    char* user = nullptr;
    bool waitForProcess = false;
    bool disableLogFile = false;
    int pid = 0;
    long long timeStarted = 0;  // seconds since 1970
    long long timeExited = 0;
    int exitCondition = 0;
    int exitStatus = 0;
    int exitSignal = 0;
    char* logfile = nullptr;
    char* cannotStartWhy = nullptr;
    bool canceled = false;
    int daysToKeep = kDefaultDaysToKeep;
    char* workflowName = nullptr;

  private:
    friend int TaskDataXlator(MessageBase* m, Translatable** object, int op);
    char* _hostText = nullptr;
};

class UptimeData : public Translatable {
  public:
    int int1 = 0;
    float float2 = 0;
    float float3 = 0;
    float float4 = 0;
};

// Translator of id 2000: fields 1 to 19 in number order. Fields 1 to 16 are
// required; 17 (canceled), 18 (daysToKeep) and 19 (workflowName) are optional
// and take their defaults when absent. A record that fails is freed.
int TaskDataXlator(MessageBase* m, Translatable** object, int op);
// Translator of id 2003: field 1 int32, fields 2 to 4 floats; all required.
int UptimeDataXlator(MessageBase* m, Translatable** object, int op);

#pragma once

// The shared fixture of the expression-language tests: parses a script, a
// template or an expression with a new Parser, runs it over one global scope (a
// VarSet of kind 2 that lives as long as the fixture, so later runs see what
// earlier ones defined), and reports the outcome as text.
//
//     ScriptRun r;
//     ASSERT_TRUE(r.run("let x = 1 + 2;")) << r.error();
//     EXPECT_EQ(r.var("x"), "3");
//     EXPECT_FALSE(r.run("y = 1;"));
//     EXPECT_EQ(r.code(), 46);
//
// Every parse makes a new parser (the previous one is destroyed) with source
// name "test", line 1 and column 1, so columns count from 1 on every line.
// Its standard and trace outputs are MemoryFiles emptied at each parse; the
// trace level is `traceLevel` when set (>= 0), else the parser's own default.
// Texts are the values' and errors' own text forms (strings come quoted).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "object/any.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/error.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

class ScriptRun {
  public:
    enum Mode { kScript, kTemplate, kExpression };

    ScriptRun() : _scope(new VarSet(nullptr)), _scopeRef(_scope) {}
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;
    ~ScriptRun() { reset(); }

    // Defines a variable in the global scope; takes `value`.
    void define(const char* name, Any* value) { _scope->define(name, value); }

    // Parses `text` with a new parser; true when it parsed without error.
    bool parse(const char* text, Mode mode = kScript) {
        reset();
        _mode = mode;
        _output = std::make_unique<MemoryFile>();
        _trace = std::make_unique<MemoryFile>();
        _parser = std::make_unique<Parser>("test", text, &_scopeRef, 1, 1, mode == kTemplate);
        _parser->_stdOutput = _output.get();
        _parser->_traceOutput = _trace.get();
        if (traceLevel >= 0) _parser->_traceLevel = traceLevel;
        _parsed = mode == kExpression ? _parser->parse() : _parser->parseScript();
        _ok = _parsed;
        return _parsed;
    }

    // Runs what the last parse built (also after a failed parse: the
    // statements parsed before the failure run); true when the run succeeded.
    bool execute() {
        if (_parser == nullptr) return false;
        delete _result;
        _result = nullptr;
        if (_mode == kExpression) {
            _ok = _parser->executeExpression(nullptr, &_scopeRef, &_result);
        } else {
            _ok = _parser->executeScript(nullptr, &_scopeRef);
        }
        return _ok;
    }

    // Parses and, when that succeeded, runs; true when both succeeded.
    bool run(const char* text, Mode mode = kScript) { return parse(text, mode) && execute(); }
    // The same for a single expression; its value is result().
    bool eval(const char* text) { return run(text, kExpression); }

    // The outcome of the last parse or run.
    bool ok() const { return _ok; }
    bool parsed() const { return _parsed; }
    // The recorded error's text form ("Type: message" and its "    at: ..."
    // lines), or "" when the parser holds none.
    std::string error() const {
        if (_parser == nullptr || _parser->_error == nullptr) return "";
        return take(_parser->_error->toString(_parser.get()));
    }
    // The recorded error's message alone, or "".
    std::string message() const {
        return _parser != nullptr && _parser->_error != nullptr ? _parser->_error->getMessage()
                                                                : "";
    }
    // The recorded error's status code, or 0.
    int code() const {
        return _parser != nullptr && _parser->_error != nullptr ? _parser->_error->getCode() : 0;
    }
    // "line:column" of the error's first traceback entry, or "".
    std::string where() const {
        if (_parser == nullptr || _parser->_error == nullptr) return "";
        const Location* at = _parser->_error->getTraceback()[0];
        if (at == nullptr) return "";
        return std::to_string(at->getLine()) + ":" + std::to_string(at->getColumn());
    }

    // The text form of a variable's value as the global scope sees it (its
    // parents included), or "<unset>" when no scope holds a value of that name.
    std::string var(const char* name) const {
        Any* value = _scope->get(name);
        return value != nullptr ? text(value) : "<unset>";
    }
    // The value itself (the scope keeps it), or null.
    Any* value(const char* name) const { return _scope->get(name); }
    // The text form of the last expression's result, or "<none>".
    std::string result() const { return _result != nullptr ? text(_result) : "<none>"; }
    Any* resultValue() const { return _result; }

    // What the last parse and run wrote to standard output and to the trace.
    std::string output() const { return contents(_output.get()); }
    std::string trace() const { return contents(_trace.get()); }
    // The tree dump of the last parse (Parser::dump at trace level 2).
    std::string dump() {
        if (_parser == nullptr) return "";
        MemoryFile file;
        VfsFile* saved = _parser->_traceOutput;
        int level = _parser->_traceLevel;
        _parser->_traceOutput = &file;
        _parser->_traceLevel = 2;
        _parser->dump();
        _parser->_traceOutput = saved;
        _parser->_traceLevel = level;
        return contents(&file);
    }

    Parser* parser() const { return _parser.get(); }
    VarSet* scope() const { return _scope; }
    const ObjRef* scopeRef() const { return &_scopeRef; }

    // The trace level of later parses; -1 keeps the parser's default.
    int traceLevel = -1;

  private:
    void reset() {
        delete _result;
        _result = nullptr;
        _parser.reset();
        _ok = _parsed = false;
    }

    std::string text(Any* value) const { return take(value->toString(_parser.get())); }

    static std::string take(char* text) {
        std::string s = text != nullptr ? text : "(null)";
        free(text);
        return s;
    }

    static std::string contents(const MemoryFile* file) {
        if (file == nullptr || file->getBuilder() == nullptr) return "";
        const StringBuilder* b = file->getBuilder();
        return std::string(b->get(), b->length());
    }

    VarSet* _scope;
    ObjRef _scopeRef;
    std::unique_ptr<MemoryFile> _output;
    std::unique_ptr<MemoryFile> _trace;
    std::unique_ptr<Parser> _parser;
    Any* _result = nullptr;
    Mode _mode = kScript;
    bool _parsed = false;
    bool _ok = false;
};

// Sends the log to a file of its own while alive; text() reads what was
// written so far. Lines start with the time of day, so compare with find().
class LogCapture {
  public:
    LogCapture() {
        char dir[] = "/tmp/xpllogXXXXXX";
        if (mkdtemp(dir) != nullptr) _dir = dir;
        _path = _dir + "/t.log";
        setLog(_path.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        setLog("");
        unlink(_path.c_str());
        rmdir(_dir.c_str());
    }

    std::string text() const {
        std::string out;
        if (FILE* f = fopen(_path.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
            fclose(f);
        }
        return out;
    }

  private:
    std::string _dir;
    std::string _path;
};

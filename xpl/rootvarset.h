#pragma once

// The root variable set of a script run. `Parser::buildRootVarSet` (declared
// in xpl/parser.h) makes a new writable function scope without parent holding
// the global names `console`, `Infinity`, `NaN`, `undefined`, `eval`, `isset`
// and `isDefined`; every call makes new global objects. The first call in the
// process also registers the built-in script classes, in this order:
// AuditLogEntry, Math, Any with its alias String, AnyArray with its alias
// Array and its member list {concat}, JSON, Date, QuenPattern, Console, X.
//
// The registration runs once per process under std::call_once, so first root
// sets made on several threads at once register each class once. It is not
// repeated after `unregisterAll`. Everything else about the registry (no lock,
// lookups by running scripts) is as xpl/parser.h and object/scriptregistry.h
// say: the embedding makes its first root set before it registers classes of
// its own and before scripts run concurrently.

// The one-time registration of the built-in classes; what the first
// `Parser::buildRootVarSet` runs. Later calls do nothing.
void registerBuiltinClasses();

#pragma once

// Registration of the built-in script objects console, Math, JSON and X in the
// script object registry. The root variable set calls these once per process,
// before scripts run (the registry has no lock); each registers one class with
// a new prototype, which the registry then keeps for the life of the process.
// Registering a class a second time changes nothing (the registry keeps the
// first entry of an id and name), so repeated calls leak nothing and are
// harmless.

class Any;

// "Math", id 9230, a new JSMathPrototype.
void registerMathObject();
// "JSON", id 501, a new JSONPrototype.
void registerJSONObject();
// "Console", id 500, a new ConsolePrototype.
void registerConsoleObject();
// "X", id 9229, a new XPrototype.
void registerXObject();
// The four above, in the order in which the root variable set registers them
// (Math, JSON, Console, X).
void registerObjectPrototypes();

// A new reference value to a new Console, owned by the caller: the value of the
// global name `console`.
Any* newConsoleValue();
